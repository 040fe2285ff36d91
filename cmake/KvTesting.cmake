# kv_add_test(name SOURCES ... [LIBS ...] [LABELS unit|gui|system] [LOCKS ...] [TIMEOUT s]
#             [COST s] [PROCESSORS n] [DEPENDS targets])
#
# Every test runs headless (offscreen platform), in the C.UTF-8 locale, with its
# own TMPDIR below the build tree's test scratch folder, so named segments and the
# "KorvelTemp" folder of one test never meet another's; its XDG_RUNTIME_DIR is a
# folder of mode 0700 inside it (TMPDIR itself stays readable to other users, as
# the PostgreSQL tests' server needs). Tests that must use a fixed segment name or
# port take a LOCKS entry for it.
#
# COST is about how many seconds the test takes in the normal build: ctest starts
# the costly tests first, so that a long one does not start last and run alone.
# (After a run ctest keeps its own figures in the build tree and goes by those.)
# PROCESSORS is the number of cores the test keeps busy (a desktop with kv_tray
# and its companions, a browser), so that ctest -j N does not start more beside
# it than the machine can run.
#
# A lock on a fixed port ("port3000": kv_server's 127.0.0.1:3000) makes those
# tests wait for each other. Where tests run as root and may make network
# namespaces, such a test runs instead in a namespace of its own (see
# tests/support/own-network.sh) and takes no lock; elsewhere it keeps it.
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

set(KV_TEST_OWN_NETWORK_LAUNCHER ${PROJECT_SOURCE_DIR}/tests/support/own-network.sh)
set(KV_TEST_OWN_NETWORK OFF)
execute_process(COMMAND id -u OUTPUT_VARIABLE _kv_uid OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(_kv_uid STREQUAL "0")
    execute_process(COMMAND ${KV_TEST_OWN_NETWORK_LAUNCHER} true RESULT_VARIABLE _kv_own_network_rc
                    OUTPUT_QUIET ERROR_QUIET)
    if(_kv_own_network_rc EQUAL 0)
        set(KV_TEST_OWN_NETWORK ON)
    endif()
endif()
if(KV_TEST_OWN_NETWORK)
    message(STATUS "Tests of a fixed port run each in a network namespace of its own")
else()
    message(STATUS "Tests of a fixed port take turns (network namespaces need root)")
endif()

# The test programs are many and large (each carries the debug information of
# the libraries it links): lld links one in a third of the processor time of
# the default linker, and in a fraction of its wall time.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" KV_TEST_LINK_WITH_LLD)

# kv_test_program(test DEFINITION target): the test's code gets the path of the
# target's program, relative to the build folder, as the string DEFINITION
# (kv::test::buildPath() makes it whole). Absolute paths stay off the command
# lines, which are then the same in every checkout of a commit.
function(kv_test_program test definition target)
    target_compile_definitions(${test} PRIVATE
        ${definition}="$<PATH:RELATIVE_PATH,$<TARGET_FILE:${target}>,${CMAKE_BINARY_DIR}>")
endfunction()

function(kv_add_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT;COST;PROCESSORS" "SOURCES;LIBS;LABELS;LOCKS;DEPENDS" ${ARGN})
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
    add_executable(${name} ${ARG_SOURCES})
    # kv_testprocess is an object library: its objects, whose initialisers
    # switch the crash handler off, are linked into every test whether or not
    # anything refers to them.
    target_link_libraries(${name} PRIVATE kv_common_cfg Qt5::Test kv_testprocess kv_testsupport ${ARG_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    if(KV_TEST_LINK_WITH_LLD)
        target_link_options(${name} PRIVATE -fuse-ld=lld)
    endif()
    if(ARG_DEPENDS)
        add_dependencies(${name} ${ARG_DEPENDS})
    endif()
    set(_tmp ${KV_TEST_SCRATCH}/${name})
    set(_runtime ${_tmp}/runtime)
    file(MAKE_DIRECTORY ${_tmp} ${_runtime})
    file(CHMOD ${_runtime} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

    set(_locks)
    set(_own_network OFF)
    foreach(lock ${ARG_LOCKS})
        if(lock MATCHES "^port[0-9]+$" AND KV_TEST_OWN_NETWORK)
            set(_own_network ON)
        else()
            list(APPEND _locks ${lock})
        endif()
    endforeach()
    if(_own_network)
        add_test(NAME ${name} COMMAND ${KV_TEST_OWN_NETWORK_LAUNCHER} $<TARGET_FILE:${name}>)
    else()
        add_test(NAME ${name} COMMAND ${name})
    endif()
    # QtTest's own watchdog (five minutes a function) gets the test's limit.
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;TMPDIR=${_tmp};KV_SCREENSHOT_DIR=${KV_TEST_PICTURES}/${name};XDG_RUNTIME_DIR=${_runtime};HOME=${_tmp};XDG_CACHE_HOME=${_tmp}/cache;QTEST_FUNCTION_TIMEOUT=${ARG_TIMEOUT}000"
        TIMEOUT ${ARG_TIMEOUT}
        LABELS "${ARG_LABELS}")
    if(_locks)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${_locks}")
    endif()
    if(ARG_COST)
        set_tests_properties(${name} PROPERTIES COST ${ARG_COST})
    endif()
    if(ARG_PROCESSORS)
        set_tests_properties(${name} PROPERTIES PROCESSORS ${ARG_PROCESSORS})
    endif()
endfunction()
