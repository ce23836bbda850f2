# Installation and the package configuration, so that a host project can
#   find_package(Quill REQUIRED)
#   target_link_libraries(host PRIVATE Quill::zor)
# (and Quill::log_text for log entries in words) and load the module library
# Quill::quill at run time; or, without CMake, pkg-config quill. Installs the
# public headers (include/quill, include/tarn), libzor, libquill_log_text, the
# module, the host program and quill.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUILL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quill)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quill ${PROJECT_SOURCE_DIR}/include/tarn
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(TARGETS quill_headers zor quill quill_log_text
        EXPORT QuillTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS quill_host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT QuillTargets NAMESPACE Quill:: DESTINATION ${QUILL_INSTALL_CMAKEDIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuillConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/QuillConfig.cmake
                              INSTALL_DESTINATION ${QUILL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QuillConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QuillConfig.cmake ${CMAKE_BINARY_DIR}/QuillConfigVersion.cmake
        DESTINATION ${QUILL_INSTALL_CMAKEDIR})

# pkg-config: quill.pc in LIBDIR/pkgconfig, its prefix found from there.
file(RELATIVE_PATH QUILL_PC_PREFIX_FROM_PCDIR
     /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QUILL_PC_PREFIX_FROM_PCDIR "${QUILL_PC_PREFIX_FROM_PCDIR}")
if(WIN32)
  set(QUILL_PC_MODULE "\${prefix}/${CMAKE_INSTALL_BINDIR}/quill.dll")  # a DLL is a run-time file
else()
  set(QUILL_PC_MODULE "\${libdir}/libquill${CMAKE_SHARED_LIBRARY_SUFFIX}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/quill.pc.in ${CMAKE_BINARY_DIR}/quill.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/quill.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
