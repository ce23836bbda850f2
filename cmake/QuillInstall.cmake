# Installation and the package configuration, so that a host project can
#   find_package(Quill REQUIRED)
#   target_link_libraries(host PRIVATE Quill::zor)
# and load the module library Quill::quill at run time. Installs the public
# headers (include/quill, include/tarn), libzor, the module and the host
# program.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUILL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quill)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/quill ${CMAKE_SOURCE_DIR}/include/tarn
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(QUILL_INSTALL_TARGETS quill_headers zor)
if(TARGET quill)
  list(APPEND QUILL_INSTALL_TARGETS quill)
endif()
install(TARGETS ${QUILL_INSTALL_TARGETS}
        EXPORT QuillTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET quill_host)
  install(TARGETS quill_host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT QuillTargets NAMESPACE Quill:: DESTINATION ${QUILL_INSTALL_CMAKEDIR})

file(WRITE ${CMAKE_BINARY_DIR}/QuillConfig.cmake.in [=[
@PACKAGE_INIT@
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include("${CMAKE_CURRENT_LIST_DIR}/QuillTargets.cmake")
check_required_components(Quill)
]=])
configure_package_config_file(${CMAKE_BINARY_DIR}/QuillConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/QuillConfig.cmake
                              INSTALL_DESTINATION ${QUILL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QuillConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QuillConfig.cmake ${CMAKE_BINARY_DIR}/QuillConfigVersion.cmake
        DESTINATION ${QUILL_INSTALL_CMAKEDIR})
