# quill_add_fuzzer(NAME name SOURCES a.cc ... LIBS lib ...)
# With clang: the libFuzzer executable `name` (ASan + UBSan), run by hand,
# e.g. `build-fuzz/bin/name -max_total_time=180 fuzz/corpus/name`.
# With QUILL_BUILD_TESTS: also `name_replay`, the same target with a plain
# main that feeds it every seed of fuzz/corpus/<name>, registered as the
# CTest test `name_replay` (LABELS fuzz); any compiler, any sanitizer build.
# Nothing here is built for a cross build: the targets run on the build host.
if(CMAKE_CROSSCOMPILING)
  return()
endif()
set(QUILL_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QUILL_FUZZ_WITH_LIBFUZZER OFF)
if(QUILL_BUILD_FUZZERS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(QUILL_FUZZ_WITH_LIBFUZZER ON)
endif()

# With libFuzzer, our libraries get coverage and sanitizer instrumentation
# too, so that the fuzzer sees their branches and ASan their bytes. zor is a
# shared library: whatever links it takes the sanitizer runtime along.
# -Wunused-private-field: clang flags a field the base library keeps only
# for layout compatibility (tarn/buffer.h).
if(QUILL_FUZZ_WITH_LIBFUZZER)
  set(QUILL_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all)
  foreach(library zor quill_containers quill_db quill_store
                  quill_persistence quill_tool_lib)
    get_target_property(library_type ${library} TYPE)
    if(NOT library_type STREQUAL "INTERFACE_LIBRARY")
      target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link ${QUILL_FUZZ_SANITIZERS}
                                                -fno-omit-frame-pointer -Wno-unused-private-field)
    endif()
  endforeach()
  target_link_options(zor PUBLIC ${QUILL_FUZZ_SANITIZERS})
endif()

# The store invariant checker of the tests, for the targets that check it.
# With libFuzzer it gets the same instrumentation as the libraries above:
# every copy of a header-only field function that ends up in a fuzz target
# must be instrumented, whichever object the linker takes it from. Its lambdas
# capture structured bindings, which clang compiles from version 16 on.
if(QUILL_FUZZ_WITH_LIBFUZZER AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "The libFuzzer build needs clang 16 or newer (CXX=clang++-16), "
                      "found ${CMAKE_CXX_COMPILER_VERSION}.")
endif()
find_package(GTest REQUIRED)
add_library(quill_fuzz_store_invariants STATIC ${PROJECT_SOURCE_DIR}/tests/support/store_invariants.cc)
quill_set_warnings(quill_fuzz_store_invariants)
if(QUILL_FUZZ_WITH_LIBFUZZER)
  target_compile_options(quill_fuzz_store_invariants PRIVATE -fsanitize=fuzzer-no-link
                         ${QUILL_FUZZ_SANITIZERS} -fno-omit-frame-pointer)
endif()
target_include_directories(quill_fuzz_store_invariants PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(quill_fuzz_store_invariants PUBLIC quill_store GTest::gtest)

# After each link of a libFuzzer target that compiles field code in: fails
# when any copy of a field or entity function in the executable carries no
# coverage instrumentation (no entry of the sanitizer coverage PC table).
find_package(Python3 COMPONENTS Interpreter)
function(quill_fuzz_check_instrumented target)
  if(NOT QUILL_FUZZ_WITH_LIBFUZZER)
    return()
  endif()
  if(NOT Python3_Interpreter_FOUND)
    message(FATAL_ERROR "python3 is needed to check the fuzz targets' instrumentation")
  endif()
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${QUILL_FUZZ_DIR}/check_instrumented.py $<TARGET_FILE:${target}>
            --pattern "^_ZNK?3ZOR5Quill(6Fields|8Entities)"
    COMMENT "Checking that every field function in ${target} is instrumented"
    VERBATIM)
endfunction()

function(quill_fuzz_target target)
  quill_set_warnings(${target})
  target_include_directories(${target} PRIVATE ${QUILL_FUZZ_DIR})
  if(QUILL_FUZZ_WITH_LIBFUZZER)
    target_compile_options(${target} PRIVATE -Wno-unused-private-field)
  endif()
endfunction()

function(quill_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(QUILL_FUZZ_WITH_LIBFUZZER)
    add_executable(${F_NAME} ${F_SOURCES})
    quill_fuzz_target(${F_NAME})
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer ${QUILL_FUZZ_SANITIZERS}
                                             -fno-omit-frame-pointer)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer ${QUILL_FUZZ_SANITIZERS})
    target_compile_definitions(${F_NAME} PRIVATE QUILL_FUZZ_LIBFUZZER)
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} quill_headers)
  endif()
  if(QUILL_BUILD_TESTS)
    add_executable(${F_NAME}_replay ${F_SOURCES} ${QUILL_FUZZ_DIR}/replay_main.cc)
    quill_fuzz_target(${F_NAME}_replay)
    target_link_libraries(${F_NAME}_replay PRIVATE ${F_LIBS} quill_headers)
    set_target_properties(${F_NAME}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                      ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME ${F_NAME}_replay COMMAND ${F_NAME}_replay ${QUILL_FUZZ_DIR}/corpus/${F_NAME})
    set_tests_properties(${F_NAME}_replay PROPERTIES LABELS fuzz)
  endif()
endfunction()

quill_add_fuzzer(NAME db_file_fuzz SOURCES ${QUILL_FUZZ_DIR}/db_file_fuzz.cc
                 ${PROJECT_SOURCE_DIR}/tests/support/fault_env.cc
                 ${PROJECT_SOURCE_DIR}/tests/support/failing_new.cc LIBS quill_db)
foreach(target db_file_fuzz db_file_fuzz_replay)
  if(TARGET ${target})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  endif()
endforeach()
quill_add_fuzzer(NAME snapshot_fuzz SOURCES ${QUILL_FUZZ_DIR}/snapshot_fuzz.cc
                 LIBS quill_fuzz_store_invariants)
quill_add_fuzzer(NAME field_fuzz SOURCES ${QUILL_FUZZ_DIR}/field_fuzz.cc
                 LIBS quill_headers zor)
quill_add_fuzzer(NAME entity_json_fuzz SOURCES ${QUILL_FUZZ_DIR}/entity_json_fuzz.cc
                 LIBS quill_tool_lib)
foreach(target snapshot_fuzz field_fuzz entity_json_fuzz)
  quill_fuzz_check_instrumented(${target})
endforeach()

# The program that writes the seed corpora under fuzz/corpus/ (run by hand:
# `quill_fuzz_seeds fuzz/corpus`), built with the fuzz targets.
add_executable(quill_fuzz_seeds ${QUILL_FUZZ_DIR}/seed_generator.cc)
quill_fuzz_target(quill_fuzz_seeds)
target_link_libraries(quill_fuzz_seeds PRIVATE quill_fuzz_store_invariants quill_tool_lib)
if(QUILL_FUZZ_WITH_LIBFUZZER)
  target_link_options(quill_fuzz_seeds PRIVATE ${QUILL_FUZZ_SANITIZERS})
endif()
