# tarn_test(NAME SOURCES a_test.cc ... LIBS libs...)
# One GoogleTest binary; every test case becomes its own CTest entry, so
# `ctest -j` spreads them over the cores.
function(tarn_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/test
                             ${PROJECT_SOURCE_DIR}/tools)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES TIMEOUT 300
                       ENVIRONMENT "TARN_BINARY=$<TARGET_FILE:tarn>")
endfunction()
