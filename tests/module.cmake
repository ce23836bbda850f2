# The module frame: life cycle, memory routing, and the module library as the
# host loads it.
quill_add_test(NAME module_state_test SOURCES module_state_test.cc
               LIBS quill_module_core LABELS module)
quill_add_test(NAME module_interface_test SOURCES module_interface_test.cc
               LIBS quill_module_core LABELS module)
quill_add_test(NAME module_race_test SOURCES module_race_test.cc
               LIBS quill_module_core LABELS module threads)
# Sixteen threads call every IQuill operation while the module restarts.
quill_add_test(NAME module_thread_sweep_test SOURCES module_thread_sweep_test.cc
               LIBS quill_module_core quill_store_test_support LABELS module threads)

# The insight interface, through Init as the host obtains it.
if(NOT WIN32)
  quill_add_test(NAME insight_test
                 SOURCES insight_test.cc ${PROJECT_SOURCE_DIR}/src/module/module_exports.cc
                         ${PROJECT_SOURCE_DIR}/src/module/memory_routing.cc
                 LIBS quill_module_core quill_store_test_support LABELS module)
  target_compile_definitions(insight_test PRIVATE QUILL_MODULE_BUILDING)
endif()

quill_add_test(NAME module_routing_test
               SOURCES module_routing_test.cc ${PROJECT_SOURCE_DIR}/src/module/memory_routing.cc
               LIBS quill_headers LABELS module)

if(NOT WIN32)
  quill_add_test(NAME module_library_test
                 SOURCES module_library_test.cc ${PROJECT_SOURCE_DIR}/tools/quill/host_operators.cc
                 LIBS quill_tool_lib LABELS module)
  quill_add_test(NAME module_isolation_test SOURCES module_isolation_test.cc
                 LIBS quill_tool_lib LABELS module)
  foreach(test module_library_test module_isolation_test)
    target_compile_definitions(${test} PRIVATE QUILL_MODULE_PATH="$<TARGET_FILE:quill>")
    add_dependencies(${test} quill)
  endforeach()

  # The module library exports Init and Uninit only and needs no shared C++
  # runtime of its own.
  add_test(NAME module_exports_test
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/module_exports_test.sh $<TARGET_FILE:quill>)
  set_tests_properties(module_exports_test PROPERTIES LABELS module)
endif()

# Replaces malloc, through which the base library obtains its memory: a
# program of its own, on glibc only.
if(NOT WIN32)
  quill_add_test(NAME path_memory_test SOURCES path_memory_test.cc
                 LIBS quill_module_core quill_store_test_support quill_tool_lib LABELS module)
  target_compile_definitions(path_memory_test PRIVATE QUILL_MODULE_PATH="$<TARGET_FILE:quill>")
  add_dependencies(path_memory_test quill)
endif()
