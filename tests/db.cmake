# The record database: core operations, file format (reader, writer,
# verifier, fault injection) and the database manager binding.

# Test support shared with other areas: a file layer that fails chosen calls.
add_library(quill_test_fault_env STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/fault_env.cc)
quill_set_warnings(quill_test_fault_env)
target_include_directories(quill_test_fault_env PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quill_test_fault_env PUBLIC quill_headers zor)

quill_add_test(NAME record_database_test SOURCES record_database_test.cc
               LIBS quill_db LABELS db threads)

quill_add_test(NAME db_file_test SOURCES db_file_test.cc
               LIBS quill_db quill_test_fault_env ZLIB::ZLIB LABELS db)

quill_add_test(NAME db_manager_test SOURCES db_manager_test.cc LIBS quill_db LABELS db)

quill_add_test(NAME binary_search_test SOURCES binary_search_test.cc LIBS quill_db LABELS db)

# The readers' memory, seen by the allocator: a program of its own, since it
# wraps malloc.
quill_add_test(NAME db_reader_memory_test SOURCES db_reader_memory_test.cc LIBS quill_db LABELS db)
