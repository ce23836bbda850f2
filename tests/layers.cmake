# Every quoted include under src/, include/ and tools/ stays in its own layer
# or goes down the layer order (tests/layers_test.sh lists the order).
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME layers_test COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/layers_test.sh ${PROJECT_SOURCE_DIR}
                                    ${PROJECT_BINARY_DIR})
  set_tests_properties(layers_test PROPERTIES LABELS layers)
endif()
