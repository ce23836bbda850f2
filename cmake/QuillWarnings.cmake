# QUILL_THREAD_SAFETY (clang only): clang's thread-safety analysis, as an
# error like every other warning. The library code carries the lock
# annotations of tarn/thread_annotations.h; the tests call the store's locked
# operations without its lock, so a build with this on builds the library
# targets (quill, zor) and not the tests.
option(QUILL_THREAD_SAFETY "clang: check the lock annotations (-Wthread-safety)" OFF)
if(QUILL_THREAD_SAFETY AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "QUILL_THREAD_SAFETY needs clang (CMAKE_CXX_COMPILER=clang++)")
endif()

# quill_set_warnings(target): our warning flags, PRIVATE so they never reach a
# consumer's build.
function(quill_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /WX)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
    # g++ 12 at -O3 reports overlapping copies inside std::string's operator+
    # ("literal" + std::to_string(n)) that cannot happen: GCC bug 105651, a
    # false positive of that release alone, fixed in 13. Off there, so that a
    # Release build prints no warning that asks nothing of the code.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
       AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
    if(QUILL_THREAD_SAFETY)
      target_compile_options(${target} PRIVATE -Wthread-safety)
    endif()
  endif()
endfunction()
