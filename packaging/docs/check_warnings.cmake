# Fails when Doxygen warned about a header; its other warnings (the main
# page's Markdown) are shown and let pass.
file(STRINGS ${LOG} _lines)
set(_header_warnings "")
foreach(_line IN LISTS _lines)
    if(_line MATCHES "\\.h:[0-9]+:")
        string(APPEND _header_warnings "${_line}\n")
    elseif(NOT _line STREQUAL "")
        message(STATUS "doxygen: ${_line}")
    endif()
endforeach()
if(_header_warnings)
    message(FATAL_ERROR "doxygen warns about the public headers:\n${_header_warnings}")
endif()
