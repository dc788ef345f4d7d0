# ks_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [UNITS <n>] [ALONE_TESTS <files>...]
#            [TEST_HELPERS <files>...])
# One static library from libs/<name>/*.cpp (and the .cpp files of its sub-folders, except
# tests/ and bench/), one GoogleTest binary from tests/*.cpp, one benchmark binary from bench/*.cpp.
# The tests are compiled in UNITS units (ks_unity_sources); ALONE_TESTS names, under tests/,
# the files compiled by themselves; TEST_HELPERS, under tests/, sources that are built elsewhere
# (a helper library of the tests), not into the test binary.
# Every configuration shows every warning; only the developers' and CI's (make test, tsan, fuzz)
# fail on one, so that a newer or older compiler's new warning never stops a user's `make run`.
option(KS_WERROR "Treat warnings in our code as errors" ON)
set(KS_WARNINGS -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow)
if(KS_WERROR)
  list(APPEND KS_WARNINGS -Werror)
endif()

# Each test shard's limit: a hung case ends its shard, and a plain `ctest` ends. The thread
# checker runs the same cases several times slower.
set(KS_TEST_TIMEOUT 300)
if(KS_SANITIZE STREQUAL "thread")
  set(KS_TEST_TIMEOUT 900)
endif()

# ks_test_shards(<target> <sources> [<var=value>...])
# Runs a GoogleTest binary as shards, one per six of its source files: each shard is one ctest
# test ("<target>.<k>", from 0) and one process that runs its share of the cases, with the
# environment given. A process per case paid the binary's start-up (the sanitizers' set-up and
# leak check, a couple of hundred shared libraries) for every case, which was most of the test
# run's time. A suite named "...Child" is the entry point a test starts in a second run of its
# binary (a scan to be killed, say); on its own it would only skip, so no shard runs it. The
# binary links ks_test_main, which keeps the shard from its tests' child processes.
function(ks_test_shards target sources)
  if(NOT TARGET ks_test_main)
    add_library(ks_test_main STATIC "${PROJECT_SOURCE_DIR}/libs/ks_core/tests/main/shard_main.cpp")
    target_compile_options(ks_test_main PRIVATE ${KS_WARNINGS} ${KS_TEST_COMPILE_OPTIONS})
    target_link_libraries(ks_test_main PUBLIC GTest::gtest)
  endif()
  list(LENGTH sources files)
  math(EXPR shards "(${files} + 5) / 6")
  math(EXPR last "${shards} - 1")
  foreach(k RANGE 0 ${last})
    add_test(NAME ${target}.${k} COMMAND ${target} "--gtest_filter=-*Child.*")
    set_tests_properties(${target}.${k} PROPERTIES TIMEOUT ${KS_TEST_TIMEOUT} ENVIRONMENT
                         "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${k};${ARGN}")
  endforeach()
endfunction()

# Test units: on in CI and `make test`. Off, each test file is compiled by itself, so that an edit
# rebuilds only that file (a unit takes several times as long as one of its files).
option(KS_TEST_UNITS "Compile each test binary's files a few to a unit" ON)

# ks_unity_sources(<out var> <target> <include root> <sources> [UNITS <n>] [ALONE <sources>...])
# Groups a test binary's sources into <n> units (2 unless given), in generated files that include
# them by their path under <include root> (an include folder of the target): each file repeats
# the same GoogleTest, Asio, nlohmann and {fmt} instantiations, which took about half of its time.
# A file's unit is a hash of its path, so adding or removing a file changes only its own unit:
# the other units keep their text, their neighbours and their compiler-cache entries. CMake's
# own unity build names the sources by absolute path, which a clone in another folder never
# finds in the compiler cache. ALONE lists the files whose own helpers share a name with
# another's; they are compiled by themselves. g++ warns of subobject linkage in every file of a
# unit after the first, as it would in a header, so the unit files alone turn that warning off.
# Every member after a unit's first is also compiled alone (ks_alone_check), so none leans on a
# neighbour.
function(ks_unity_sources out target root sources)
  cmake_parse_arguments(PARSE_ARGV 4 KS "" "UNITS" "ALONE")
  if(NOT KS_TEST_UNITS)
    set(${out} "${sources}" PARENT_SCOPE)
    return()
  endif()
  if(NOT KS_UNITS)
    set(KS_UNITS 2)
  endif()
  set(alone "")
  foreach(f IN LISTS KS_ALONE)
    list(APPEND alone "${root}/${f}")
  endforeach()
  list(SORT sources)
  set(result "")
  set(members "")
  set(used "")
  foreach(src IN LISTS sources)
    if(src IN_LIST alone)
      list(APPEND result "${src}")
      continue()
    endif()
    file(RELATIVE_PATH rel "${root}" "${src}")
    string(SHA1 hash "${rel}")
    string(SUBSTRING "${hash}" 0 6 hash)
    math(EXPR unit "0x${hash} % ${KS_UNITS}")
    # The first file of a unit has nothing before it: the unit itself compiles it as alone.
    if(DEFINED unit_${unit})
      list(APPEND members "${src}")
    endif()
    string(APPEND unit_${unit} "#include \"${rel}\"\n")
    list(APPEND used ${unit})
  endforeach()
  list(REMOVE_DUPLICATES used)
  list(SORT used COMPARE NATURAL)
  foreach(unit IN LISTS used)
    set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_unit_${unit}.cpp")
    file(CONFIGURE OUTPUT "${file}" CONTENT "${unit_${unit}}")
    set_source_files_properties("${file}" PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
    list(APPEND result "${file}")
  endforeach()
  if(members)
    # Once the folder has finished the target (its links, a source taken out).
    set_property(GLOBAL PROPERTY KS_UNIT_MEMBERS_${target} "${members}")
    # Deferred arguments are read when the call runs: the name goes in as text.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL ks_alone_check [[${target}]])")
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# ks_alone_check(<target>): an object library that compiles each member of the test
# binary's units by itself, with the binary's flags and -fsyntax-only (cmake/ks_syntax_only.sh),
# as part of the build: a file that needs a neighbour's include, helper or `using namespace`
# fails here. Syntax only costs a fraction of a compile, and ccache keeps its result.
function(ks_alone_check target)
  get_property(members GLOBAL PROPERTY KS_UNIT_MEMBERS_${target})
  if(NOT TARGET ${target} OR NOT members)
    return()
  endif()
  set(check ${target}_alone_check)
  add_library(${check} OBJECT ${members})
  get_target_property(links ${target} LINK_LIBRARIES)
  if(links)
    target_link_libraries(${check} PRIVATE ${links})
  endif()
  target_include_directories(${check} PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${check} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
  target_compile_options(${check} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_OPTIONS>)
  set(launcher bash "${PROJECT_SOURCE_DIR}/cmake/ks_syntax_only.sh" ${KS_CCACHE_LAUNCHER})
  set_target_properties(${check} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}")
endfunction()

function(ks_library name)
  cmake_parse_arguments(KS "" "UNITS" "DEPS;TEST_DEPS;ALONE_TESTS;TEST_HELPERS" ${ARGN})
  set(dir "${CMAKE_CURRENT_SOURCE_DIR}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/(tests|bench|fuzz)/")
  if(NOT sources)
    # A library whose first module is still to come: keep the target so dependants can link it.
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp")
    file(WRITE "${stub}" "")
    set(sources "${stub}")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/libs")
  target_compile_options(${name} PRIVATE ${KS_WARNINGS})
  if(KS_FUZZ)
    target_compile_options(${name} PRIVATE ${KS_FUZZ_COVERAGE})
  endif()
  target_link_libraries(${name} PUBLIC ${KS_DEPS})
  if(KS_RELEASE)
    target_compile_definitions(${name} PUBLIC KS_RELEASE=1)
  endif()

  file(GLOB tests CONFIGURE_DEPENDS "${dir}/tests/*.cpp")
  foreach(f IN LISTS KS_TEST_HELPERS)
    list(REMOVE_ITEM tests "${dir}/tests/${f}")
  endforeach()
  if(KS_BUILD_TESTS AND tests)
    set(alone "")
    foreach(f IN LISTS KS_ALONE_TESTS)
      list(APPEND alone "${name}/tests/${f}")
    endforeach()
    ks_unity_sources(units ${name}_tests "${PROJECT_SOURCE_DIR}/libs" "${tests}" UNITS ${KS_UNITS} ALONE ${alone})
    add_executable(${name}_tests ${units})
    target_compile_options(${name}_tests PRIVATE ${KS_WARNINGS} ${KS_TEST_COMPILE_OPTIONS})
    target_link_libraries(${name}_tests PRIVATE ${name} ${KS_TEST_DEPS} GTest::gmock ks_test_main)
    # Fixtures are found through the environment (ks_core/testing/test_data.hpp).
    ks_test_shards(${name}_tests "${tests}" "KS_TEST_DATA=${dir}/tests/data")
  endif()

  file(GLOB benches CONFIGURE_DEPENDS "${dir}/bench/*.cpp")
  if(KS_BUILD_BENCH AND benches)
    add_executable(${name}_bench ${benches})
    target_compile_options(${name}_bench PRIVATE ${KS_WARNINGS})
    target_link_libraries(${name}_bench PRIVATE ${name} ks_bench_main)
  endif()
endfunction()
