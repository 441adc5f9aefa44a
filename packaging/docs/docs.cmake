# specdbi_docs: the API reference (Doxygen) of the headers that the package
# installs, its main page from the README's quick start and library sections,
# in build/docs/html. A warning about a public header fails the target. With
# SPECDBI_BUILD_DOCS it is part of every build and installed (component doc,
# the package libspecdbi-doc).

find_program(SPECDBI_DOXYGEN doxygen)
set(SPECDBI_DOCS_OUT ${PROJECT_BINARY_DIR}/docs)
set(_docs_dir ${CMAKE_CURRENT_LIST_DIR})
# The headers are read as they are installed, in one include tree, so that the
# reference lists <specdbi/...> once, whichever folder of the sources or the
# build a header comes from.
set(_roots ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/generated/include
           ${PROJECT_SOURCE_DIR}/ipc2/include ${PROJECT_SOURCE_DIR}/vemtrace/include)
if(TARGET specdbi_json)
    list(APPEND _roots ${PROJECT_SOURCE_DIR}/json/include)
endif()
set(_stage ${SPECDBI_DOCS_OUT}/include)
set(_copies)
foreach(_root IN LISTS _roots)
    list(APPEND _copies COMMAND ${CMAKE_COMMAND} -E copy_directory ${_root} ${_stage})
endforeach()
set(SPECDBI_DOCS_FILTER "${Python3_EXECUTABLE} ${_docs_dir}/doxygen_filter.py")
configure_file(${_docs_dir}/Doxyfile.in ${SPECDBI_DOCS_OUT}/Doxyfile @ONLY)

if(SPECDBI_DOXYGEN)
    if(SPECDBI_BUILD_DOCS)
        set(_all ALL)
    endif()
    add_custom_target(specdbi_docs ${_all}
        COMMAND Python3::Interpreter ${_docs_dir}/mainpage.py ${PROJECT_SOURCE_DIR}/README.md
                ${SPECDBI_DOCS_OUT}/mainpage.md
        COMMAND ${CMAKE_COMMAND} -E rm -rf ${_stage} ${SPECDBI_DOCS_OUT}/html
        ${_copies}
        COMMAND ${CMAKE_COMMAND} -E rm -f ${SPECDBI_DOCS_OUT}/warnings.log
        COMMAND ${SPECDBI_DOXYGEN} ${SPECDBI_DOCS_OUT}/Doxyfile
        COMMAND ${CMAKE_COMMAND} -DLOG=${SPECDBI_DOCS_OUT}/warnings.log
                -P ${_docs_dir}/check_warnings.cmake
        WORKING_DIRECTORY ${SPECDBI_DOCS_OUT}
        COMMENT "Writing the API reference to ${SPECDBI_DOCS_OUT}/html"
        VERBATIM)
    add_dependencies(specdbi_docs specdbi_generated)
    if(SPECDBI_BUILD_DOCS)
        install(DIRECTORY ${SPECDBI_DOCS_OUT}/html
                DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libspecdbi-doc COMPONENT doc)
    endif()
elseif(SPECDBI_BUILD_DOCS)
    message(FATAL_ERROR "SPECDBI_BUILD_DOCS needs doxygen (Debian package doxygen)")
else()
    add_custom_target(specdbi_docs
        COMMAND ${CMAKE_COMMAND} -E echo "specdbi_docs needs doxygen (Debian package doxygen)"
        COMMAND ${CMAKE_COMMAND} -E false
        VERBATIM)
endif()
