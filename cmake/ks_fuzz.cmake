# ks_fuzz(<target> LINK <libraries>...)
# A libFuzzer target from fuzz/<target>.cpp of the calling library; its seeds come from that
# library's fuzz/seed.sh <corpus-root>, which fills <corpus-root>/<target>/.
# - Fuzz build (KS_FUZZ=ON, tools/fuzz/run.sh): the real fuzzer, with our code instrumented.
# - Test build: a replay program run by CTest over the seeds, so a refactor cannot break a
#   target, and a seed that crashes fails `make test`.
#
# g++ has no -fsanitize=fuzzer. Our code is built with g++'s trace-pc and trace-cmp coverage,
# tools/fuzz/coverage_shim.cpp turns trace-pc into the 8-bit counters libFuzzer reads, and
# libFuzzer itself comes from Debian's compiler-rt (libclang-rt-14-dev), with its own trace-pc
# stub made weak.
set(KS_FUZZ_COVERAGE -fsanitize-coverage=trace-pc,trace-cmp)

if(KS_FUZZ)
  file(GLOB KS_FUZZER_MAIN "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a")
  if(NOT KS_FUZZER_MAIN)
    message(FATAL_ERROR "libFuzzer not found: install libclang-rt-14-dev")
  endif()
  list(GET KS_FUZZER_MAIN 0 KS_FUZZER_MAIN)
  find_program(KS_OBJCOPY objcopy REQUIRED)
  set(KS_FUZZER_RUNTIME "${CMAKE_BINARY_DIR}/libfuzzer_weak_trace_pc.a")
  add_custom_command(
    OUTPUT "${KS_FUZZER_RUNTIME}"
    COMMAND "${KS_OBJCOPY}" --weaken-symbol=__sanitizer_cov_trace_pc "${KS_FUZZER_MAIN}" "${KS_FUZZER_RUNTIME}"
    DEPENDS "${KS_FUZZER_MAIN}"
    COMMENT "libFuzzer with a weak trace-pc stub"
    VERBATIM)
  add_custom_target(ks_fuzzer_runtime DEPENDS "${KS_FUZZER_RUNTIME}")
  # Not instrumented: it would call itself.
  add_library(ks_coverage_shim STATIC "${PROJECT_SOURCE_DIR}/tools/fuzz/coverage_shim.cpp")
  target_compile_options(ks_coverage_shim PRIVATE -O2)
  add_custom_target(ks_fuzzers)
  set_property(GLOBAL PROPERTY KS_FUZZ_TARGETS "")
elseif(KS_BUILD_TESTS)
  add_library(ks_fuzz_replay_main STATIC "${PROJECT_SOURCE_DIR}/tools/fuzz/replay_main.cpp")
  target_compile_options(ks_fuzz_replay_main PRIVATE ${KS_WARNINGS})
endif()

function(ks_fuzz target)
  cmake_parse_arguments(KS "" "" "LINK" ${ARGN})
  set(dir "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(lib "${dir}" NAME)
  file(RELATIVE_PATH place "${PROJECT_SOURCE_DIR}" "${dir}")  # libs/ks_media, app
  if(KS_FUZZ)
    add_executable(${target} "${dir}/fuzz/${target}.cpp")
    add_dependencies(${target} ks_fuzzer_runtime)
    add_dependencies(ks_fuzzers ${target})
    target_compile_options(${target} PRIVATE ${KS_WARNINGS} ${KS_FUZZ_COVERAGE})
    # Whole-archive: nothing in our objects refers to the shim, yet its constructor must run.
    target_link_libraries(${target} PRIVATE ${KS_LINK} -Wl,--whole-archive ks_coverage_shim -Wl,--no-whole-archive
                          "${KS_FUZZER_RUNTIME}")
    set_property(GLOBAL APPEND PROPERTY KS_FUZZ_TARGETS "${place} ${target}")
  elseif(KS_BUILD_TESTS)
    add_executable(${target}_replay "${dir}/fuzz/${target}.cpp")
    target_compile_options(${target}_replay PRIVATE ${KS_WARNINGS} ${KS_TEST_COMPILE_OPTIONS})
    target_link_libraries(${target}_replay PRIVATE ${KS_LINK} ks_fuzz_replay_main)
    set(corpus "${CMAKE_BINARY_DIR}/fuzz-seeds/${lib}")
    if(NOT TEST ${lib}.fuzz_seeds)
      add_test(NAME ${lib}.fuzz_seeds COMMAND bash "${dir}/fuzz/seed.sh" "${corpus}")
      set_tests_properties(${lib}.fuzz_seeds PROPERTIES FIXTURES_SETUP ${lib}_fuzz_seeds)
    endif()
    add_test(NAME ${lib}.${target}.replay COMMAND ${target}_replay "${corpus}/${target}")
    set_tests_properties(${lib}.${target}.replay PROPERTIES FIXTURES_REQUIRED ${lib}_fuzz_seeds)
  endif()
endfunction()
