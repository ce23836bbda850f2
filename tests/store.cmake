# Entity store, resolution, lookup and the identity service.
add_library(quill_store_test_support STATIC support/store_invariants.cc)
quill_set_warnings(quill_store_test_support)
target_link_libraries(quill_store_test_support PUBLIC quill_store GTest::gtest)
target_include_directories(quill_store_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

quill_add_test(NAME resolution_test SOURCES resolution_test.cc LIBS quill_store_test_support)
quill_add_test(NAME entity_store_test SOURCES entity_store_test.cc LIBS quill_store_test_support)
quill_add_test(NAME lookup_test SOURCES lookup_test.cc LIBS quill_store_test_support)
quill_add_test(NAME walk_model_test SOURCES walk_model_test.cc LIBS quill_store_test_support)
quill_add_test(NAME store_model_test SOURCES store_model_test.cc LIBS quill_store_test_support)
quill_add_test(NAME store_capacity_test SOURCES store_capacity_test.cc
               LIBS quill_store_test_support)
# The service is compiled in directly so that the test does not need the
# module object.
quill_add_test(NAME identity_service_test
               SOURCES identity_service_test.cc ${PROJECT_SOURCE_DIR}/src/module/identity_service.cc
               LIBS quill_store_test_support quill_persistence quill_test_fault_env LABELS threads)
quill_add_test(NAME hash_index_test SOURCES hash_index_test.cc LIBS quill_store_test_support)
quill_add_test(NAME node_pool_test SOURCES node_pool_test.cc LIBS quill_store_test_support)

# The allocation-failure sweep drives the module object through Init as the
# host does, so it carries the module's exports and memory routing.
if(NOT WIN32)
  quill_add_test(NAME alloc_sweep_test
                 SOURCES alloc_sweep_test.cc support/failing_allocator.cc
                         ${PROJECT_SOURCE_DIR}/src/module/module_exports.cc
                         ${PROJECT_SOURCE_DIR}/src/module/memory_routing.cc
                 LIBS quill_module_core quill_store_test_support LABELS sweep)
  target_compile_definitions(alloc_sweep_test PRIVATE QUILL_MODULE_BUILDING)
endif()
quill_add_test(NAME record_block_test SOURCES record_block_test.cc LIBS quill_store_test_support)
