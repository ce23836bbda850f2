# Tests of the 64-bit Windows build (mingw-w64 cross build, run under Wine).
# The other fragments' tests are built and run there too; these cover what
# only Windows has.
if(NOT (CMAKE_CROSSCOMPILING AND WIN32))
  return()
endif()

quill_add_test(NAME windows_env_test SOURCES windows_env_test.cc LIBS zor LABELS threads)

# The PE tables of the binaries, read on the build machine with objdump -p.
add_test(NAME windows_exports_test
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows_exports_test.sh ${QUILL_MINGW_OBJDUMP}
                 base=$<TARGET_FILE:zor> module=$<TARGET_FILE:quill>
                 host=$<TARGET_FILE:quill_host>)
set_tests_properties(windows_exports_test PROPERTIES LABELS windows)

# quill.dll loaded at run time, as a Windows host loads it.
quill_add_test(NAME windows_module_test SOURCES windows_module_test.cc LIBS quill_headers zor)
add_dependencies(windows_module_test quill)
