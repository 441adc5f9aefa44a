# Installs the CMake package (specdbiConfig.cmake, its version file and the
# exported targets specdbi::specdbi, specdbi::ipc2, specdbi::vemtrace) and a
# pkg-config file, so that another project finds the library with
# find_package(specdbi CONFIG REQUIRED) or pkg-config.

include(CMakePackageConfigHelpers)

set(SPECDBI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/specdbi)

install(EXPORT specdbiTargets NAMESPACE specdbi:: DESTINATION ${SPECDBI_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/specdbiConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/specdbiConfig.cmake
                              INSTALL_DESTINATION ${SPECDBI_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/specdbiConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/specdbiConfig.cmake
              ${PROJECT_BINARY_DIR}/specdbiConfigVersion.cmake
        DESTINATION ${SPECDBI_CMAKE_DIR})

configure_file(${CMAKE_CURRENT_LIST_DIR}/specdbi.pc.in ${PROJECT_BINARY_DIR}/specdbi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/specdbi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
