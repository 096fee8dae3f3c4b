# Helpers that keep each folder's CMakeLists.txt short.

set(TOVI_WARNINGS -Wall -Wextra)
if(TOVI_WERROR)
  list(APPEND TOVI_WARNINGS -Werror)
endif()

if(TOVI_SANITIZE)
  # g++ 12 reports false -Wmaybe-uninitialized inside <regex> and <functional> once the
  # sanitizers' instrumentation is in; the plain build keeps the warning.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
endif()

if(TOVI_TSAN)
  # ThreadSanitizer; cannot be combined with the address sanitizer build.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=thread)
endif()

find_program(TOVI_CCACHE ccache)
if(TOVI_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${TOVI_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TOVI_CCACHE})
endif()

# tovi_library(NAME target [SOURCES a.cpp ...] [DEPS lib ...] [PRIVATE_DEPS lib ...])
# Without SOURCES, every .cpp in the folder (not in tests/) is compiled.
# The include root is the project root, so headers are included as "tovifs/foundation/X.h".
function(tovi_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${ARG_NAME} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TOVI_WARNINGS}>)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# tovi_test(NAME target [SOURCES ...] [DEPS ...] [LABELS ...] [TIMEOUT seconds])
# Without SOURCES, every .cpp in tests/ is compiled into one test binary.
function(tovi_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  if(TOVI_TSAN)
    target_sources(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/TsanClockLock.c)
  endif()
  target_compile_options(${ARG_NAME} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TOVI_WARNINGS}>)
  # The test sources themselves (not the libraries they test) build at -O1: half the compile
  # time of -O2, and still fast enough for what a test does itself.
  target_compile_options(${ARG_NAME} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
  target_compile_definitions(${ARG_NAME} PRIVATE
    TOVI_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TOVI_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata")
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(split_params 0)
  if("e2e" IN_LIST ARG_LABELS)
    # The mount cases of each back end run apart (a suite over all back ends runs long).
    set(split_params 1)
  else()
    # Collected into the tovi_unit_tests target (the test binaries without mounts).
    set_property(GLOBAL APPEND PROPERTY TOVI_UNIT_TEST_TARGETS ${ARG_NAME})
  endif()
  # One test per suite (cmake/TestSuites.cmake), written when the binary is built.
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_suites.cmake")
  string(REPLACE ";" "," labels "${ARG_LABELS}")  # one argument on the command line
  add_custom_command(TARGET ${ARG_NAME} POST_BUILD
    BYPRODUCTS "${tests_file}"
    COMMAND "${CMAKE_COMMAND}"
            -D "TEST_EXECUTABLE=$<TARGET_FILE:${ARG_NAME}>"
            -D "TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
            -D "TEST_LABELS=${labels}"
            -D "TEST_TIMEOUT=${ARG_TIMEOUT}"
            -D "SPLIT_PARAMS=${split_params}"
            -D "CTEST_FILE=${tests_file}"
            -P "${PROJECT_SOURCE_DIR}/cmake/TestSuites.cmake"
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS \"${tests_file}\")\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${ARG_NAME}_NOT_BUILT ${ARG_NAME}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# tovi_benchmark(NAME target SOURCES ... [DEPS ...])
function(tovi_benchmark)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${TOVI_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
