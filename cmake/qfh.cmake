# qfh_library(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...]
#             [FULL_STACKS])
#   Builds libs/qfh-<name>: static library qfh-<name> from src/*.cpp with include/ public,
#   and, when tests/*.cpp exist, the test program qfh-<name>-tests registered with CTest.
#   Test programs find the tree's files through tests/support/test_paths.hpp.
function(qfh_library name)
  cmake_parse_arguments(Q "FULL_STACKS" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  set(target qfh-${name})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${target} PUBLIC ${Q_DEPS} PRIVATE ${Q_PRIVATE_DEPS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    set(full_stacks)
    if(Q_FULL_STACKS)
      set(full_stacks FULL_STACKS)
    endif()
    qfh_test_program(${target}-tests SOURCES ${tests} DEPS ${target} ${Q_TEST_DEPS} ${full_stacks})
  endif()
endfunction()

# qfh_test_program(<target> SOURCES <files>... [DEPS <targets>...] [FULL_STACKS])
#   FULL_STACKS: in the sanitizer build the program's allocations are unwound in full, for
#   programs whose leak reports pass through libraries built without frame pointers, so that
#   cmake/lsan.supp can match them by library. Full unwinding is slow, so only those ask for it.
function(qfh_test_program target)
  cmake_parse_arguments(Q "FULL_STACKS" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${Q_SOURCES})
  target_link_libraries(${target} PRIVATE ${Q_DEPS} qfh-test-paths GTest::gtest GTest::gmock
                        GTest::gtest_main)
  set(properties TIMEOUT 600)
  if(QFH_SANITIZE AND Q_FULL_STACKS)
    list(APPEND properties ENVIRONMENT_MODIFICATION
         "ASAN_OPTIONS=string_prepend:fast_unwind_on_malloc=0:")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# qfh_benchmark(<target> SOURCES <files>... [DEPS <targets>...]): built with `make bench`.
function(qfh_benchmark target)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QFH_BENCH)
    return()
  endif()
  add_executable(${target} ${Q_SOURCES})
  target_link_libraries(${target} PRIVATE ${Q_DEPS} benchmark::benchmark qfh-bench-ratios)
  set_property(GLOBAL APPEND PROPERTY QFH_BENCHMARKS ${target})
endfunction()

# qfh_fuzzer(<target> SOURCES <files>... [DEPS <targets>...] [CORPUS <dir>])
#   With QFH_FUZZ on (clang, `make fuzz`) a libFuzzer program; otherwise a test program that
#   replays every file of the seed corpus through the same entry point.
function(qfh_fuzzer target)
  cmake_parse_arguments(Q "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(QFH_FUZZ)
    add_executable(${target} ${Q_SOURCES})
    target_link_libraries(${target} PRIVATE ${Q_DEPS})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY QFH_FUZZERS ${target})
  else()
    add_executable(${target}-replay ${Q_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/fuzz_replay.cpp)
    target_link_libraries(${target}-replay PRIVATE ${Q_DEPS})
    add_test(NAME ${target}.corpus COMMAND ${target}-replay ${Q_CORPUS})
  endif()
endfunction()
