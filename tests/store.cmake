# Entity store, resolution, lookup and the identity service.
add_library(quill_store_test_support STATIC support/store_invariants.cc)
quill_set_warnings(quill_store_test_support)
target_link_libraries(quill_store_test_support PUBLIC quill_store GTest::gtest)
target_include_directories(quill_store_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

quill_add_test(NAME resolution_test SOURCES resolution_test.cc LIBS quill_store_test_support)
quill_add_test(NAME entity_store_test SOURCES entity_store_test.cc LIBS quill_store_test_support)
quill_add_test(NAME lookup_test SOURCES lookup_test.cc LIBS quill_store_test_support)
