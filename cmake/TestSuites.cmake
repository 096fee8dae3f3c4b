# Run after a unit test binary is built (cmake -P): lists its tests and writes one ctest entry
# per test suite, so that each suite runs in one process. The peers a suite starts (moto, the
# Google test server, Azurite) then start once for the suite instead of once for every case,
# which is most of the processor time of the unit tests.
#
# Takes TEST_EXECUTABLE, TEST_WORKING_DIR, TEST_LABELS (separated by commas), TEST_TIMEOUT
# (seconds per case), SPLIT_PARAMS (see below) and CTEST_FILE (the file written).

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}")
endif()

string(REPLACE "," ";" labels "${TEST_LABELS}")

# A suite line is "Suite." (a "  # TypeParam = ..." may follow); its cases are indented. With
# SPLIT_PARAMS, the cases of a value-parameterised suite ("Case/Param") group by parameter:
# "Suite.*/Param" runs as the test "Suite/Param".
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(groups "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
    set(case "${CMAKE_MATCH_1}")
    set(group "${suite}")
    set(filter "${suite}.*")
    if(SPLIT_PARAMS AND case MATCHES "/([^/]+)$")
      set(group "${suite}/${CMAKE_MATCH_1}")
      set(filter "${suite}.*/${CMAKE_MATCH_1}")
    endif()
    if(NOT DEFINED count_${group})
      list(APPEND groups "${group}")
      set(count_${group} 0)
      set(filter_${group} "${filter}")
    endif()
    math(EXPR count_${group} "${count_${group}} + 1")
  endif()
endforeach()

# A hanging case still ends the suite: each case may take the per-case limit, the whole suite
# at most 15 minutes.
set(content "")
foreach(group IN LISTS groups)
  math(EXPR timeout "${TEST_TIMEOUT} * ${count_${group}}")
  if(timeout GREATER 900)
    set(timeout 900)
  endif()
  if(timeout LESS TEST_TIMEOUT)
    set(timeout ${TEST_TIMEOUT})
  endif()
  string(APPEND content
    "add_test([==[${group}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter_${group}}]==])\n"
    "set_tests_properties([==[${group}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
    " TIMEOUT ${timeout} LABELS [==[${labels}]==])\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
