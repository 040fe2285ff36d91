# kv_add_test(name SOURCES ... [LIBS ...] [LABELS unit|gui|system] [LOCKS ...] [TIMEOUT s] [DEPENDS targets])
#
# Every test runs headless (offscreen platform), in the C.UTF-8 locale, with its
# own TMPDIR below the build tree's test scratch folder, so named segments and the
# "KorvelTemp" folder of one test never meet another's. Tests that must use a
# fixed segment name or port take a LOCKS entry for it.
set(KV_TEST_SCRATCH ${CMAKE_BINARY_DIR}/test-scratch)
file(MAKE_DIRECTORY ${KV_TEST_SCRATCH})

function(kv_add_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;LOCKS;DEPENDS" ${ARGN})
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/init/testprocess.cpp)
    target_link_libraries(${name} PRIVATE kv_common_cfg Qt5::Test kv_testsupport ${ARG_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_compile_definitions(${name} PRIVATE KV_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    if(ARG_DEPENDS)
        add_dependencies(${name} ${ARG_DEPENDS})
    endif()
    set(_tmp ${KV_TEST_SCRATCH}/${name})
    file(MAKE_DIRECTORY ${_tmp})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;TMPDIR=${_tmp};XDG_RUNTIME_DIR=${_tmp};HOME=${_tmp};XDG_CACHE_HOME=${_tmp}/cache"
        TIMEOUT ${ARG_TIMEOUT}
        LABELS "${ARG_LABELS}")
    if(ARG_LOCKS)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_LOCKS}")
    endif()
endfunction()
