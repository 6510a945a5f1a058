# The test programs take all of QtCore through <QtTest>, most of their compile time: they share
# it precompiled once. Their flags must match this target's, or GCC ignores it (-Winvalid-pch
# says so); a file built with QT_NO_KEYWORDS, which changes Qt's headers, skips it.
# CMake (3.25) hands a target's header to others only when that target has a source of its own.
file(CONFIGURE OUTPUT kt_testpch.cpp CONTENT "")
add_library(kt_testpch OBJECT ${CMAKE_CURRENT_BINARY_DIR}/kt_testpch.cpp)
target_link_libraries(kt_testpch PRIVATE Qt6::Core)
set_target_properties(kt_testpch PROPERTIES AUTOMOC OFF)
target_precompile_headers(kt_testpch PRIVATE <QtCore>)
# The test programs are built unoptimized: they wait on timers rather than compute, and
# optimizing one took a third of its compile time. The code under test keeps its own flags.
target_compile_options(kt_testpch PRIVATE -O0)

set(KT_TEST_STATE ${CMAKE_BINARY_DIR}/test-state)
add_test(NAME kt_clear_test_state COMMAND ${CMAKE_COMMAND} -E rm -rf ${KT_TEST_STATE})
set_tests_properties(kt_clear_test_state PROPERTIES FIXTURES_SETUP kt_test_state)

# kt_add_test(NAME tst_x AREA image SOURCES tst_x.cpp LIBS kt_image [FUNCTIONS a b [ROWS r s]]
#             [TIMEOUT s])
# One QtTest program per unit, labelled by area so `ctest -L image` runs one area alone. With
# FUNCTIONS, each of those test functions is a test of its own, tst_x_a and tst_x_b, so that
# the long parts of one program run side by side. With ROWS, the global data rows the program
# makes in initTestCase_data(), each function runs once per row: tst_x_a_r, tst_x_a_s...
function(kt_add_test)
    cmake_parse_arguments(T "" "NAME;AREA;TIMEOUT" "SOURCES;LIBS;FUNCTIONS;ROWS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE Qt6::Test ${T_LIBS})
    target_precompile_headers(${T_NAME} REUSE_FROM kt_testpch)
    target_compile_options(${T_NAME} PRIVATE -O0)
    # Mostly one source each: little to batch, and each includes its own moc file.
    set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD OFF)
    # A test includes its own moc file: AUTOMOC's file is empty, not worth loading the header for.
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_autogen/mocs_compilation.cpp
        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    # What QtTest is asked to run: a function, or a function in one global row.
    set(selectors ${T_FUNCTIONS})
    if(T_ROWS)
        set(selectors)
        foreach(function ${T_FUNCTIONS})
            foreach(row ${T_ROWS})
                list(APPEND selectors "${function}:${row}")
            endforeach()
        endforeach()
    endif()
    set(names)
    foreach(selector ${selectors})
        string(MAKE_C_IDENTIFIER "${T_NAME}_${selector}" name)
        add_test(NAME ${name} COMMAND ${T_NAME} "${selector}")
        list(APPEND names ${name})
    endforeach()
    if(NOT names)
        add_test(NAME ${T_NAME} COMMAND ${T_NAME})
        set(names ${T_NAME})
    endif()
    # The longest tests start first, or the suite waits on whichever started last; a test's
    # timeout is what it says of its length. Each test remembers unconfirmed updates in a folder of
    # its own, emptied before the tests run, so that one test's interrupted update is no other's.
    foreach(name ${names})
        set_tests_properties(${name} PROPERTIES
            LABELS ${T_AREA}
            TIMEOUT ${T_TIMEOUT}
            COST ${T_TIMEOUT}
            FIXTURES_REQUIRED kt_test_state
            ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KT48XVLQ_STATE_DIR=${KT_TEST_STATE}/${name}")
    endforeach()
endfunction()
