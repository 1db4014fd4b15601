# cmake -DPROGRAM=tests/x_tests -DFILTER=A.*:*/B.* -P check_claimed.cmake
# Fails, naming them, when PROGRAM holds tests that the filter of no CTest entry selects.
execute_process(COMMAND ${PROGRAM} --gtest_list_tests "--gtest_filter=-${FILTER}"
                OUTPUT_VARIABLE listed RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${rc})")
endif()
string(REGEX MATCHALL "\n  [^\n]+" unclaimed "${listed}")
if(unclaimed)
  message(FATAL_ERROR "${PROGRAM} holds tests that no CTest entry runs:${listed}")
endif()
