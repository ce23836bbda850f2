# Installation and the package configuration, so that a host project can
#   find_package(Quill REQUIRED)
#   target_link_libraries(host PRIVATE Quill::zor)
# and load the module library Quill::quill at run time. Installs the public
# headers (include/quill, include/tarn), libzor, the module and the host
# program.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUILL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quill)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quill ${PROJECT_SOURCE_DIR}/include/tarn
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(TARGETS quill_headers zor quill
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
