# kv_add_program(name SOURCES main.cpp [LIBS ...]): a thin executable of the suite,
# built into the program folder and installed into it.
function(kv_add_program name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE kv_common_cfg ${ARG_LIBS})
    install(TARGETS ${name} RUNTIME DESTINATION .)
endfunction()
