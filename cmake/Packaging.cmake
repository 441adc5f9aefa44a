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

# ---- Debian packages (cpack -G DEB in the build tree) ---------------------------------------
#
#   libspecdbi-dev        (component dev)     headers, libraries, CMake package, pkg-config file
#   specdbi-tools         (component tools)   the specdbi tool, its man page, bash completion
#   specdbi-demo-server   (component server)  the demo server, its database, man page and unit
#   libspecdbi-doc        (component doc)     the HTML API reference, with SPECDBI_BUILD_DOCS
#
# Everything installed without a component of its own is the dev package's
# (CMAKE_INSTALL_DEFAULT_COMPONENT_NAME). Configure with
# -DCMAKE_INSTALL_PREFIX=/usr so that the libraries go to Debian's multiarch
# folder; the packages install under /usr whatever the prefix.

set(SPECDBI_PACKAGE_PREFIX /usr)
set(SPECDBI_PACKAGE_MAINTAINER "specdbi maintainers <specdbi-maintainers@example.com>"
    CACHE STRING "The Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME specdbi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "specdbi")
# Each package's summary is the first line of its own description below (the
# lines after it CPack indents); the project's one summary would otherwise head
# all three, and dpkg -l would show it for each.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_CONTACT ${SPECDBI_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${SPECDBI_PACKAGE_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL dev)
if(TARGET specdbi_cli)
    list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
if(SPECDBI_BUILD_DOCS)
    list(APPEND CPACK_COMPONENTS_ALL doc)
endif()
if(TARGET specdbi_demo_server_process)
    list(APPEND CPACK_COMPONENTS_ALL server)
endif()
if(TARGET specdbi_python)
    list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Each package's library dependencies, found from its programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libspecdbi-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE_ANY ON)
# The static libraries pass OpenSSL on; specdbi::json is on nlohmann-json.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libssl-dev (>= 3)")
if(TARGET specdbi_json)
    set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${CPACK_DEBIAN_DEV_PACKAGE_DEPENDS}, nlohmann-json3-dev")
endif()
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "spec-database interface library: development files
The interface library between a printer controller's spec-database server
and its clients: value types of every enumeration and record, their wire
encoding, the remote interfaces with proxies and stubs, and the IPC runtime
and trace service it runs over. This package holds the headers, the static
libraries, the CMake package (find_package(specdbi)) and the pkg-config file.")

set(CPACK_DEBIAN_DOC_PACKAGE_NAME libspecdbi-doc)
set(CPACK_DEBIAN_DOC_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DOC_DESCRIPTION
    "spec-database interface library: API reference
The reference of the headers of libspecdbi-dev as HTML pages with a search
box that works without a server: the records with their fields, the remote
interfaces, the connector, the failures code can see, the IPC runtime and
the trace service, with a quick start on its main page. Open
/usr/share/doc/libspecdbi-doc/html/index.html in a browser.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME specdbi-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# Its completion is read by bash-completion; the tool works without it.
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "command-line tool for spec-database servers
specdbi lists the interface's operations and types, encodes and decodes
their wire bytes, and calls a running spec-database server from the shell,
printing the result as text or JSON. With its man page and bash completion.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME specdbi-demo-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_DESCRIPTION
    "demo spec-database server
specdbi_demo_server serves a spec database (a JSON file; the demo engine's
is shipped) to the specdbi clients of the machine, and configured so to TLS
clients of others. With a systemd unit that runs it as a sandboxed service
under a user of its own.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-specdbi)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The module is built for one Python version (its file name says which).
math(EXPR _python_next "${Python3_VERSION_MINOR} + 1")
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${_python_next})")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
    "Python module for spec-database servers
import specdbi: the spec-database interface in Python, generated from the
same description as the C++ library it is built over. Enumerations as
IntEnum, records as classes with their JSON forms, and a session with every
operation as a method; failures raise exceptions. With type stubs.")

# Debian wants a copyright file and a changelog in each package's doc folder.
string(TIMESTAMP _specdbi_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(_component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${_component} _upper)
    set(_package ${CPACK_DEBIAN_${_upper}_PACKAGE_NAME})
    set(_doc ${PROJECT_BINARY_DIR}/packaging/doc/${_package})
    file(WRITE ${_doc}/changelog.Debian
         "${_package} (${PROJECT_VERSION}-1) unstable; urgency=medium\n\n"
         "  * Release ${PROJECT_VERSION}.\n\n"
         " -- ${SPECDBI_PACKAGE_MAINTAINER}  ${_specdbi_date}\n")
    add_custom_command(OUTPUT ${_doc}/changelog.Debian.gz
                       COMMAND gzip -9nkf ${_doc}/changelog.Debian
                       DEPENDS ${_doc}/changelog.Debian)
    list(APPEND _specdbi_changelogs ${_doc}/changelog.Debian.gz)
    install(FILES ${_doc}/changelog.Debian.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_package} COMPONENT ${_component})
endforeach()
add_custom_target(specdbi_package_docs ALL DEPENDS ${_specdbi_changelogs})

include(CPack)
