# The host program end to end: `quill` run as a process (tests/support/quill_process).
find_package(nlohmann_json REQUIRED)
add_library(quill_test_process STATIC support/quill_process.cc)
quill_set_warnings(quill_test_process)
target_include_directories(quill_test_process PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(quill_test_process PRIVATE QUILL_HOST_PATH="$<TARGET_FILE:quill_host>")
add_dependencies(quill_test_process quill_host quill)

quill_add_test(NAME host_run_test SOURCES host_run_test.cc
               LIBS quill_test_process nlohmann_json::nlohmann_json LABELS e2e)
quill_add_test(NAME host_resolve_test SOURCES host_resolve_test.cc
               LIBS quill_test_process nlohmann_json::nlohmann_json LABELS e2e)
quill_add_test(NAME host_insight_test SOURCES host_insight_test.cc
               LIBS quill_test_process nlohmann_json::nlohmann_json LABELS e2e)
quill_add_test(NAME readme_example_test SOURCES readme_example_test.cc LIBS quill_test_process
               LABELS e2e)
target_compile_definitions(readme_example_test PRIVATE QUILL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
quill_add_test(NAME host_lookup_test SOURCES host_lookup_test.cc
               LIBS quill_test_process nlohmann_json::nlohmann_json ZLIB::ZLIB LABELS e2e)
quill_add_test(NAME host_data_folder_test SOURCES host_data_folder_test.cc
               LIBS quill_test_process ZLIB::ZLIB LABELS e2e)
quill_add_test(NAME host_messages_test SOURCES host_messages_test.cc
               LIBS quill_test_process nlohmann_json::nlohmann_json LABELS e2e)
target_compile_definitions(host_messages_test PRIVATE QUILL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# Processes held open and signalled: POSIX only.
if(NOT WIN32)
  quill_add_test(NAME host_lock_signal_test SOURCES host_lock_signal_test.cc
                 LIBS quill_test_process LABELS e2e)
  quill_add_test(NAME host_private_folder_test SOURCES host_private_folder_test.cc
                 LIBS quill_test_process ZLIB::ZLIB LABELS e2e)
endif()

# Cases run in child processes (fork), their ends read from the frames.
if(NOT WIN32)
  quill_add_test(NAME host_out_of_memory_test SOURCES host_out_of_memory_test.cc
                 LIBS quill_tool_lib ${CMAKE_DL_LIBS} LABELS host)
  target_compile_definitions(host_out_of_memory_test PRIVATE
                             QUILL_MODULE_PATH="$<TARGET_FILE:quill>")
  set_target_properties(host_out_of_memory_test PROPERTIES ENABLE_EXPORTS ON)
  add_dependencies(host_out_of_memory_test quill)
endif()
quill_add_test(NAME host_memory_tracker_test
               SOURCES host_memory_tracker_test.cc ${PROJECT_SOURCE_DIR}/tools/quill/host_operators.cc
               LIBS quill_tool_lib LABELS threads host)
quill_add_test(NAME host_json_reader_test SOURCES host_json_reader_test.cc LIBS quill_tool_lib
               LABELS host)
quill_add_test(NAME host_progress_test SOURCES host_progress_test.cc
               LIBS quill_tool_lib quill_test_process LABELS host e2e)
quill_add_test(NAME host_entity_line_test SOURCES host_entity_line_test.cc LIBS quill_tool_lib
               LABELS host)
# The host program's allocation sweep, from outside: a preloaded malloc fails
# the Nth allocation of `quill run`. glibc only, and not under a sanitizer,
# whose allocator owns malloc.
if(NOT WIN32 AND NOT QUILL_SANITIZE AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_library(quill_alloc_fault_preload SHARED support/alloc_fault_preload.c)
  quill_set_warnings(quill_alloc_fault_preload)
  set_target_properties(quill_alloc_fault_preload PROPERTIES LIBRARY_OUTPUT_DIRECTORY
                                                             ${CMAKE_BINARY_DIR}/tests)
  quill_add_test(NAME host_alloc_sweep_test SOURCES host_alloc_sweep_test.cc
                 LIBS nlohmann_json::nlohmann_json LABELS e2e sweep)
  target_compile_definitions(host_alloc_sweep_test PRIVATE
                             QUILL_HOST_PATH="$<TARGET_FILE:quill_host>"
                             QUILL_ALLOC_FAULT_PRELOAD="$<TARGET_FILE:quill_alloc_fault_preload>")
  add_dependencies(host_alloc_sweep_test quill_host quill quill_alloc_fault_preload)
endif()

# The static initialisers of the host program and the module, with every
# allocation they make failing (a preloaded probe), and quill with no storage
# at all: glibc only, and not under a sanitizer, whose runtime must be the
# first library.
if(NOT WIN32 AND NOT QUILL_SANITIZE AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_library(quill_static_init_probe SHARED support/static_init_probe.cc)
  quill_set_warnings(quill_static_init_probe)
  target_link_libraries(quill_static_init_probe PRIVATE ${CMAKE_DL_LIBS})
  quill_add_test(NAME host_static_init_test SOURCES host_static_init_test.cc
                 LIBS quill_test_process LABELS e2e)
  target_compile_definitions(host_static_init_test PRIVATE
                             QUILL_STATIC_INIT_PROBE="$<TARGET_FILE:quill_static_init_probe>"
                             QUILL_ALLOC_FAULT_PRELOAD="$<TARGET_FILE:quill_alloc_fault_preload>")
  add_dependencies(host_static_init_test quill_static_init_probe quill_alloc_fault_preload)
endif()

# What each failure at start gives a command, in this process: the file layer
# fails reads and writes of the module (which shares the base library), and a
# module library whose Init has no object stands in for one out of memory.
# The host's allocation operators are the program's, so that blocks cross the
# boundary as they do in quill.
if(NOT WIN32)
  add_library(quill_test_null_module MODULE support/null_module.cc)
  target_compile_definitions(quill_test_null_module PRIVATE QUILL_MODULE_BUILDING)
  target_link_libraries(quill_test_null_module PRIVATE quill_headers)
  quill_add_test(NAME host_start_faults_test
                 SOURCES host_start_faults_test.cc ${PROJECT_SOURCE_DIR}/tools/quill/host_operators.cc
                 LIBS quill_tool_lib quill_test_fault_env ${CMAKE_DL_LIBS} LABELS host)
  target_compile_definitions(host_start_faults_test PRIVATE
                             QUILL_MODULE_PATH="$<TARGET_FILE:quill>"
                             QUILL_NULL_MODULE_PATH="$<TARGET_FILE:quill_test_null_module>")
  add_dependencies(host_start_faults_test quill quill_test_null_module)
endif()
