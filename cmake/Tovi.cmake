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
  target_compile_definitions(${ARG_NAME} PRIVATE
    TOVI_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TOVI_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata")
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT "e2e" IN_LIST ARG_LABELS)
    # Collected into the tovi_unit_tests target (the test binaries without mounts).
    set_property(GLOBAL APPEND PROPERTY TOVI_UNIT_TEST_TARGETS ${ARG_NAME})
  endif()
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# tovi_benchmark(NAME target SOURCES ... [DEPS ...])
function(tovi_benchmark)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${TOVI_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
