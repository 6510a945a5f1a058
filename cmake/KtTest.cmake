# kt_add_test(NAME tst_x AREA image SOURCES tst_x.cpp LIBS kt_image [FUNCTIONS a b] [TIMEOUT s])
# One QtTest program per unit, labelled by area so `ctest -L image` runs one area alone. With
# FUNCTIONS, each of those test functions is a test of its own, tst_x_a and tst_x_b, so that
# the long parts of one program run side by side.
function(kt_add_test)
    cmake_parse_arguments(T "" "NAME;AREA;TIMEOUT" "SOURCES;LIBS;FUNCTIONS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE Qt6::Test ${T_LIBS})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    set(names)
    if(T_FUNCTIONS)
        foreach(function ${T_FUNCTIONS})
            add_test(NAME ${T_NAME}_${function} COMMAND ${T_NAME} ${function})
            list(APPEND names ${T_NAME}_${function})
        endforeach()
    else()
        add_test(NAME ${T_NAME} COMMAND ${T_NAME})
        set(names ${T_NAME})
    endif()
    set_tests_properties(${names} PROPERTIES
        LABELS ${T_AREA}
        TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
