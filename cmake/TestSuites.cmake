# Run after a unit test binary is built (cmake -P): lists its tests and writes one ctest entry
# per test suite, so that each suite runs in one process. The peers a suite starts (moto, the
# Google test server, Azurite) then start once for the suite instead of once for every case,
# which is most of the processor time of the unit tests.
#
# Takes TEST_EXECUTABLE, TEST_WORKING_DIR, TEST_LABELS (separated by commas), TEST_TIMEOUT
# (seconds per case), SPLIT_PARAMS (see below) and CTEST_FILE (the file written).
#
# With SPLIT_PARAMS (the mount cases) a group of more than kCasesPerShard cases runs as several
# entries ("Suite/Param/1", "Suite/Param/2", ...), each a process of its own with its own
# peers: one process per back end kept all of a back end's cases on one core, and was the
# longest entry of the whole run (Azure's 46 cases took over four minutes on an idle machine).
# The cases are dealt out in turn, so that neighbouring (often alike) cases run apart. The
# mount entries carry a COST, so that a run without timing data of an earlier one (a fresh
# clone) starts them first instead of leaving them to the end.
set(kCasesPerShard 8)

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
      set(cases_${group} "")
    endif()
    math(EXPR count_${group} "${count_${group}} + 1")
    list(APPEND cases_${group} "${suite}.${case}")
  endif()
endforeach()

# A hanging case still ends the suite: each case may take the per-case limit, the whole entry
# at most 15 minutes.
function(entry_timeout count out)
  math(EXPR timeout "${TEST_TIMEOUT} * ${count}")
  if(timeout GREATER 900)
    set(timeout 900)
  endif()
  if(timeout LESS TEST_TIMEOUT)
    set(timeout ${TEST_TIMEOUT})
  endif()
  set(${out} ${timeout} PARENT_SCOPE)
endfunction()

set(content "")
macro(add_entry name filter count)
  entry_timeout(${count} timeout)
  set(cost "")
  if(SPLIT_PARAMS)
    math(EXPR cost_value "${count} * 10")
    set(cost " COST ${cost_value}")
  endif()
  string(APPEND content
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
    " TIMEOUT ${timeout}${cost} LABELS [==[${labels}]==])\n")
endmacro()

foreach(group IN LISTS groups)
  set(count ${count_${group}})
  if(NOT SPLIT_PARAMS OR count LESS_EQUAL kCasesPerShard)
    add_entry("${group}" "${filter_${group}}" ${count})
    continue()
  endif()
  math(EXPR shards "(${count} + ${kCasesPerShard} - 1) / ${kCasesPerShard}")
  foreach(shard RANGE 1 ${shards})
    set(shard_filter_${shard} "")
    set(shard_count_${shard} 0)
  endforeach()
  set(index 0)
  foreach(name IN LISTS cases_${group})
    math(EXPR shard "${index} % ${shards} + 1")
    if(shard_filter_${shard} STREQUAL "")
      set(shard_filter_${shard} "${name}")
    else()
      string(APPEND shard_filter_${shard} ":${name}")
    endif()
    math(EXPR shard_count_${shard} "${shard_count_${shard}} + 1")
    math(EXPR index "${index} + 1")
  endforeach()
  foreach(shard RANGE 1 ${shards})
    add_entry("${group}/${shard}" "${shard_filter_${shard}}" ${shard_count_${shard}})
  endforeach()
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
