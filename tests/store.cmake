# Entity store, resolution, lookup and the identity service.
add_library(quill_store_test_support STATIC support/store_invariants.cc)
quill_set_warnings(quill_store_test_support)
target_link_libraries(quill_store_test_support PUBLIC quill_store GTest::gtest)
target_include_directories(quill_store_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

quill_add_test(NAME resolution_test SOURCES resolution_test.cc LIBS quill_store_test_support)
quill_add_test(NAME entity_store_test SOURCES entity_store_test.cc LIBS quill_store_test_support)
quill_add_test(NAME lookup_test SOURCES lookup_test.cc LIBS quill_store_test_support)
# The service is compiled in directly so that the test does not need the
# module object; the serializer comes with it once the persistence layer exists.
set(QUILL_SERVICE_TEST_LIBS quill_store_test_support)
if(TARGET quill_persistence)
  list(APPEND QUILL_SERVICE_TEST_LIBS quill_persistence)
endif()
quill_add_test(NAME identity_service_test
               SOURCES identity_service_test.cc ${CMAKE_SOURCE_DIR}/src/module/identity_service.cc
               LIBS ${QUILL_SERVICE_TEST_LIBS} LABELS threads)
quill_add_test(NAME hash_index_test SOURCES hash_index_test.cc LIBS quill_store_test_support)
quill_add_test(NAME node_pool_test SOURCES node_pool_test.cc LIBS quill_store_test_support)
