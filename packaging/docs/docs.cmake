# specdbi_docs: the API reference (Doxygen) of the headers that the package
# installs, its main page from the README's library sections, in
# build/docs/html. A warning about a public header fails the target.

find_program(SPECDBI_DOXYGEN doxygen)
set(SPECDBI_DOCS_OUT ${PROJECT_BINARY_DIR}/docs)
set(_docs_dir ${CMAKE_CURRENT_LIST_DIR})
set(_inputs ${PROJECT_SOURCE_DIR}/include/specdbi ${PROJECT_BINARY_DIR}/generated/include/specdbi
            ${PROJECT_SOURCE_DIR}/ipc2/include/ipc2 ${PROJECT_SOURCE_DIR}/vemtrace/include/vemtrace)
set(_roots ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/generated/include
           ${PROJECT_SOURCE_DIR}/ipc2/include ${PROJECT_SOURCE_DIR}/vemtrace/include)
if(TARGET specdbi_json)
    list(APPEND _inputs ${PROJECT_SOURCE_DIR}/json/include/specdbi)
    list(APPEND _roots ${PROJECT_SOURCE_DIR}/json/include)
endif()
list(JOIN _inputs " " SPECDBI_DOCS_INPUT)
list(JOIN _roots " " SPECDBI_DOCS_INCLUDE_ROOTS)
set(SPECDBI_DOCS_FILTER "${Python3_EXECUTABLE} ${_docs_dir}/doxygen_filter.py")
configure_file(${_docs_dir}/Doxyfile.in ${SPECDBI_DOCS_OUT}/Doxyfile @ONLY)

if(SPECDBI_DOXYGEN)
    add_custom_target(specdbi_docs
        COMMAND Python3::Interpreter ${_docs_dir}/mainpage.py ${PROJECT_SOURCE_DIR}/README.md
                ${SPECDBI_DOCS_OUT}/mainpage.md
        COMMAND ${CMAKE_COMMAND} -E rm -f ${SPECDBI_DOCS_OUT}/warnings.log
        COMMAND ${SPECDBI_DOXYGEN} ${SPECDBI_DOCS_OUT}/Doxyfile
        COMMAND ${CMAKE_COMMAND} -DLOG=${SPECDBI_DOCS_OUT}/warnings.log
                -P ${_docs_dir}/check_warnings.cmake
        WORKING_DIRECTORY ${SPECDBI_DOCS_OUT}
        COMMENT "Writing the API reference to ${SPECDBI_DOCS_OUT}/html"
        VERBATIM)
    add_dependencies(specdbi_docs specdbi_generated)
else()
    add_custom_target(specdbi_docs
        COMMAND ${CMAKE_COMMAND} -E echo "specdbi_docs needs doxygen (Debian package doxygen)"
        COMMAND ${CMAKE_COMMAND} -E false
        VERBATIM)
endif()
