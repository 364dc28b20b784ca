# Test, fuzz-replay and benchmark registration. Every GoogleTest case runs in its own process
# under ctest, so process-wide runtime state never leaks from one case into another; a test
# program run by hand does the same (tests/support/testMain.cpp).
#
#   vlk_add_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#                [ENVIRONMENT <VAR=value>])
#     One test binary per concept. Suites whose name ends in "DeathTest" are labelled "death";
#     the others get LABELS (default "unit"). Binaries link the runtime and the test Panic.
#     ENVIRONMENT (one variable) is set for every case of the binary.
#   vlk_add_fuzz(NAME <name> SOURCES <files...> [LIBS <targets...>])
#     A libFuzzer target (LLVMFuzzerTestOneInput). With VLK_FUZZ it is a real fuzzer; always its
#     seed corpus fuzz/corpus/<name>/ is replayed as the ctest test "fuzz-replay.<name>".
#   vlk_add_bench(NAME <name> SOURCES <files...> [LIBS <targets...>])
#     A Google Benchmark program, registered with the label "bench" (CI excludes that label).
#     bench/ is only configured with VLK_BUILD_BENCH.
#   vlk_add_bench_script(NAME <name> SCRIPT <file> [ARGS <arguments...>] [LABELS <labels...>]
#                        [TIMEOUT <seconds>])
#     A benchmark script run by /usr/bin/python3 as the test "bench.<name>" (default label
#     "bench", time limit 900 s); exit status 77 marks it skipped (a peer it needs is missing).
#
# Labels in use: unit, peer (against a real tool), death, fuzz-replay, slow, bench.

find_package(GTest REQUIRED)
include(GoogleTest)

# The thread sanitizer slows the heaviest encode cases (4K noise) by an order of magnitude.
if(VLK_SANITIZE STREQUAL "thread")
  set(vlkDefaultTestTimeout 300)
else()
  set(vlkDefaultTestTimeout 120)
endif()
set(VLK_TEST_TIMEOUT_S ${vlkDefaultTestTimeout} CACHE STRING "Default time limit of one test case")

function(vlk_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} vlkRuntime vlkTestSupport GTest::gtest
                                          GTest::gmock vlkTestMain)
  target_compile_definitions(${T_NAME} PRIVATE VLK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                               VLK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST TEST_FILTER "-*DeathTest.*"
                       PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${VLK_TEST_TIMEOUT_S}
                                  ENVIRONMENT "${T_ENVIRONMENT}")
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST TEST_FILTER "*DeathTest.*"
                       PROPERTIES LABELS "death" TIMEOUT ${VLK_TEST_TIMEOUT_S}
                                  ENVIRONMENT "${T_ENVIRONMENT}")
endfunction()

function(vlk_add_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${F_NAME} ${F_SOURCES})
  target_link_libraries(fuzz_${F_NAME} PRIVATE ${F_LIBS} vlkRuntime vlkTestSupport)
  if(VLK_FUZZ)
    target_compile_options(fuzz_${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${F_NAME} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(fuzz_${F_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/replayMain.cpp)
  endif()
  add_test(NAME fuzz-replay.${F_NAME}
           COMMAND fuzz_${F_NAME} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${F_NAME})
  set_tests_properties(fuzz-replay.${F_NAME} PROPERTIES LABELS fuzz-replay
                       TIMEOUT ${VLK_TEST_TIMEOUT_S})
endfunction()

function(vlk_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(bench_${B_NAME} ${B_SOURCES})
  target_link_libraries(bench_${B_NAME} PRIVATE ${B_LIBS} vlkRuntime vlkTestSupport
                                                benchmark::benchmark benchmark::benchmark_main)
  add_test(NAME bench.${B_NAME} COMMAND bench_${B_NAME} --benchmark_min_time=0.01)
  set_tests_properties(bench.${B_NAME} PROPERTIES LABELS bench)
endfunction()

function(vlk_add_bench_script)
  cmake_parse_arguments(S "" "NAME;SCRIPT;TIMEOUT" "ARGS;LABELS" ${ARGN})
  if(NOT S_LABELS)
    set(S_LABELS bench)
  endif()
  if(NOT S_TIMEOUT)
    set(S_TIMEOUT 900)
  endif()
  add_test(NAME bench.${S_NAME} COMMAND /usr/bin/python3 ${S_SCRIPT} ${S_ARGS})
  set_tests_properties(bench.${S_NAME} PROPERTIES LABELS "${S_LABELS}" TIMEOUT ${S_TIMEOUT}
                       SKIP_RETURN_CODE 77)
endfunction()
