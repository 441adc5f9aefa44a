# Installs the CMake package (specdbiConfig.cmake, its version file and the
# exported targets specdbi::specdbi, specdbi::ipc2, specdbi::vemtrace, and
# specdbi::json in a file of its own) and a pkg-config file, so that another
# project finds the library with find_package(specdbi CONFIG REQUIRED) or
# pkg-config.

include(CMakePackageConfigHelpers)

set(SPECDBI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/specdbi)

# Installed shared libraries find each other where they lie: ipc2 needs
# vemtrace without passing it on, so a program linking specdbi::ipc2 alone
# would otherwise not start. Static libraries ignore this.
set_target_properties(specdbi ipc2 vemtrace PROPERTIES INSTALL_RPATH "\$ORIGIN")

install(EXPORT specdbiTargets NAMESPACE specdbi:: DESTINATION ${SPECDBI_CMAKE_DIR})
# specdbi::json comes in a file of its own: the package config loads it when
# nlohmann-json is found, so the core stays usable without it.
if(TARGET specdbi_json)
    set_target_properties(specdbi_json PROPERTIES INSTALL_RPATH "\$ORIGIN")
    install(EXPORT specdbiJsonTargets NAMESPACE specdbi:: DESTINATION ${SPECDBI_CMAKE_DIR})
endif()

# OpenSSL is private to the runtime: only a static one passes it on.
get_target_property(_ipc2_type ipc2 TYPE)
if(_ipc2_type STREQUAL "STATIC_LIBRARY")
    set(SPECDBI_IPC2_STATIC TRUE)
    set(SPECDBI_PC_STATIC_LIBS "-lssl -lcrypto ")
    set(SPECDBI_PC_PRIVATE_LIBS "")
else()
    set(SPECDBI_IPC2_STATIC FALSE)
    set(SPECDBI_PC_STATIC_LIBS "")
    set(SPECDBI_PC_PRIVATE_LIBS "-lssl -lcrypto")
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/specdbiConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/specdbiConfig.cmake
                              INSTALL_DESTINATION ${SPECDBI_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/specdbiConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/specdbiConfig.cmake
              ${PROJECT_BINARY_DIR}/specdbiConfigVersion.cmake
        DESTINATION ${SPECDBI_CMAKE_DIR})

# The pkg-config file finds the prefix from its own place, so it stays right
# when the install prefix is chosen only at install time (cmake --install
# --prefix) or the installed tree is moved.
set(SPECDBI_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${SPECDBI_PC_DIR}")
    set(SPECDBI_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    # From any prefix P to P/lib/pkgconfig and back up: "../..".
    file(RELATIVE_PATH _pc_up "/P/${SPECDBI_PC_DIR}" "/P")
    string(REGEX REPLACE "/$" "" _pc_up "${_pc_up}")
    set(SPECDBI_PC_PREFIX "\${pcfiledir}/${_pc_up}")
endif()
foreach(_dir IN ITEMS LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
        set(SPECDBI_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
    else()
        set(SPECDBI_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
    endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/specdbi.pc.in ${PROJECT_BINARY_DIR}/specdbi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/specdbi.pc DESTINATION ${SPECDBI_PC_DIR})
