# Settings of the mingw-w64 cross build (64-bit Windows). Included by the
# top-level CMakeLists.txt after project() when the target is Windows, before
# any target or package is defined.

# The binaries are named as on a real host: quill.dll and zor.dll, not lib*.dll.
# Import libraries keep their lib*.dll.a names.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_SHARED_MODULE_PREFIX "")

# zlib goes into zor.dll itself: no zlib1.dll at run time.
set(ZLIB_USE_STATIC_LIBS ON)

# Test programs run under Wine, with the DLLs of build/bin beside them.
set(QUILL_WINE_RUN ${PROJECT_SOURCE_DIR}/cmake/quill-wine-run.sh)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILL_WINE_RUN} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})

find_program(QUILL_MINGW_OBJDUMP NAMES ${QUILL_MINGW_TRIPLE}-objdump x86_64-w64-mingw32-objdump
             REQUIRED)

# nlohmann-json and CLI11 are header-only and live in the build machine's
# /usr/include, which must not reach the cross compiler's search path (its C
# headers would shadow mingw's). A staging prefix in the build tree holds only
# their two header folders and their package configs, so find_package() gives
# the usual imported targets pointing at the staged headers.
function(quill_stage_header_only_package package config_dir header_dir)
  set(stage ${CMAKE_BINARY_DIR}/header-only-packages)
  file(MAKE_DIRECTORY ${stage}/include ${stage}/share/cmake)
  get_filename_component(header_name ${header_dir} NAME)
  if(EXISTS ${header_dir} AND EXISTS ${config_dir})
    file(CREATE_LINK ${header_dir} ${stage}/include/${header_name} SYMBOLIC)
    file(CREATE_LINK ${config_dir} ${stage}/share/cmake/${package} SYMBOLIC)
    set(${package}_DIR ${stage}/share/cmake/${package} CACHE PATH "Staged ${package} config" FORCE)
  endif()
endfunction()

quill_stage_header_only_package(nlohmann_json /usr/share/cmake/nlohmann_json /usr/include/nlohmann)
quill_stage_header_only_package(CLI11 /usr/share/cmake/CLI11 /usr/include/CLI)

# quill_mingw_gtest(): GoogleTest built for Windows from Debian's sources in
# /usr/src/googletest, into <build>/googletest, with the targets that
# find_package(GTest) gives on Linux.
function(quill_mingw_gtest)
  set(source /usr/src/googletest)
  if(NOT EXISTS ${source}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources missing in ${source}: "
                        "run scripts/setup.sh --windows (package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${source} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endfunction()

# quill_windows_add_test(name): one CTest test per test program, run whole
# under Wine. Nothing Windows runs at build time (no test discovery), and a
# failure names the program.
function(quill_windows_add_test name labels)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1 WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "windows;${labels}" TIMEOUT 600)
endfunction()

# quill_windows_utf8_program(target): embeds an application manifest that sets
# the process's ANSI code page to UTF-8, so that the program's char arguments
# (argv) and the C runtime's narrow file calls (fopen, std::ifstream) carry
# UTF-8 like everything else in the program. std::filesystem::path still reads
# a plain std::string byte by byte on mingw: build paths from std::u8string.
function(quill_windows_utf8_program target)
  set(dir ${CMAKE_BINARY_DIR}/windows-manifests)
  set(manifest ${dir}/${target}.manifest)
  file(WRITE ${manifest} [=[
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly manifestVersion="1.0" xmlns="urn:schemas-microsoft-com:asm.v1">
  <application xmlns="urn:schemas-microsoft-com:asm.v3">
    <windowsSettings>
      <activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>
    </windowsSettings>
  </application>
</assembly>
]=])
  # Resource 1 of type 24 (RT_MANIFEST): the manifest the loader reads for a program.
  file(WRITE ${dir}/${target}.rc "1 24 \"${manifest}\"\n")
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  set_property(SOURCE ${dir}/${target}.rc APPEND PROPERTY OBJECT_DEPENDS ${manifest})
endfunction()
