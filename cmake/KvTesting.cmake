# kv_add_test(name SOURCES ... [LIBS ...] [LABELS unit|gui|system] [LOCKS ...] [TIMEOUT s] [DEPENDS targets])
#
# Every test runs headless (offscreen platform), in the C.UTF-8 locale, with its
# own TMPDIR below the build tree's test scratch folder, so named segments and the
# "KorvelTemp" folder of one test never meet another's. Tests that must use a
# fixed segment name or port take a LOCKS entry for it.
#
# Named segments are System V segments whose keys come from ftok() on a key file
# in TMPDIR: the key holds only the low 16 bits of the file's inode. On a disk
# file system the private folders of parallel tests sit in different block
# groups, and files there can share those bits, so two tests' segments met now
# and then ("already running"). A tmpfs numbers its inodes in sequence, so the
# key files of tests running side by side never share them; the scratch folder
# therefore lives on /dev/shm when it has room, and in the build tree otherwise.
# Pictures that tests keep for review stay in the build tree.
set(_kv_scratch ${CMAKE_BINARY_DIR}/test-scratch)
if(IS_DIRECTORY /dev/shm)
    execute_process(COMMAND df -Pk /dev/shm OUTPUT_VARIABLE _kv_df RESULT_VARIABLE _kv_df_rc ERROR_QUIET)
    if(_kv_df_rc EQUAL 0 AND _kv_df MATCHES "\n[^ ]+ +[0-9]+ +[0-9]+ +([0-9]+)")
        # At least 4 GiB free.
        if(CMAKE_MATCH_1 GREATER_EQUAL 4194304)
            string(MD5 _kv_build_hash "${CMAKE_BINARY_DIR}")
            string(SUBSTRING "${_kv_build_hash}" 0 12 _kv_build_hash)
            set(_kv_scratch /dev/shm/kv-tests-${_kv_build_hash})
        endif()
    endif()
endif()
set(KV_TEST_SCRATCH ${_kv_scratch} CACHE PATH "Parent of every test's private TMPDIR")
set(KV_TEST_PICTURES ${CMAKE_BINARY_DIR}/test-pictures)
file(MAKE_DIRECTORY ${KV_TEST_SCRATCH} ${KV_TEST_PICTURES})

function(kv_add_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;LOCKS;DEPENDS" ${ARGN})
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    # Sanitized programs run several times slower, the more so on a busy machine.
    if(KV_SANITIZE)
        math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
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
    # QtTest's own watchdog (five minutes a function) gets the test's limit.
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;TMPDIR=${_tmp};KV_SCREENSHOT_DIR=${KV_TEST_PICTURES}/${name};XDG_RUNTIME_DIR=${_tmp};HOME=${_tmp};XDG_CACHE_HOME=${_tmp}/cache;QTEST_FUNCTION_TIMEOUT=${ARG_TIMEOUT}000"
        TIMEOUT ${ARG_TIMEOUT}
        LABELS "${ARG_LABELS}")
    if(ARG_LOCKS)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_LOCKS}")
    endif()
endfunction()
