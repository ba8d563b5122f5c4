# The optional parts of the build: the tests (GoogleTest and GoogleMock) and
# the benchmarks (Google Benchmark, and SQLite and LMDB through pkg-config to
# compare against). Each of TSFX_BUILD_TESTS and TSFX_BUILD_BENCHMARKS is
# AUTO, REQUIRED (ON) or OFF; afterwards both are plain ON or OFF for the rest
# of the tree. What AUTO leaves out is said in one configure message.

# tsfx_optional_mode(OUT VALUE): AUTO, REQUIRED or OFF for a cache value.
function(tsfx_optional_mode out name)
  string(TOUPPER "${${name}}" value)
  if(value STREQUAL "AUTO")
    set(mode AUTO)
  elseif(value MATCHES "^(REQUIRED|ON|TRUE|YES|Y|1)$")
    set(mode REQUIRED)
  elseif(value MATCHES "^(OFF|FALSE|NO|N|0)$")
    set(mode OFF)
  else()
    message(FATAL_ERROR "${name} is \"${${name}}\": it takes AUTO, REQUIRED or OFF")
  endif()
  set(${out} ${mode} PARENT_SCOPE)
endfunction()

macro(tsfx_resolve_optional_parts)
  tsfx_optional_mode(tsfx_tests_mode TSFX_BUILD_TESTS)
  tsfx_optional_mode(tsfx_bench_mode TSFX_BUILD_BENCHMARKS)
  set(tsfx_skipped "")

  if(tsfx_tests_mode STREQUAL "OFF")
    set(TSFX_BUILD_TESTS OFF)
  else()
    find_package(GTest QUIET)
    if(GTest_FOUND AND TARGET GTest::gtest AND TARGET GTest::gmock)
      set(TSFX_BUILD_TESTS ON)
    elseif(tsfx_tests_mode STREQUAL "REQUIRED")
      message(FATAL_ERROR "TSFX_BUILD_TESTS is REQUIRED but GoogleTest or GoogleMock is missing "
                          "(Debian: libgtest-dev libgmock-dev)")
    else()
      set(TSFX_BUILD_TESTS OFF)
      list(APPEND tsfx_skipped "no tests (GoogleTest and GoogleMock not found)")
    endif()
  endif()

  if(tsfx_bench_mode STREQUAL "OFF")
    set(TSFX_BUILD_BENCHMARKS OFF)
  else()
    set(tsfx_bench_missing "")
    find_package(benchmark QUIET)
    if(NOT benchmark_FOUND)
      list(APPEND tsfx_bench_missing "Google Benchmark")
    endif()
    find_package(PkgConfig QUIET)
    if(PKG_CONFIG_FOUND)
      pkg_check_modules(TSFX_PROBE_SQLITE3 QUIET sqlite3)
      pkg_check_modules(TSFX_PROBE_LMDB QUIET lmdb)
    endif()
    if(NOT PKG_CONFIG_FOUND)
      list(APPEND tsfx_bench_missing "pkg-config")
    endif()
    if(NOT TSFX_PROBE_SQLITE3_FOUND)
      list(APPEND tsfx_bench_missing "SQLite")
    endif()
    if(NOT TSFX_PROBE_LMDB_FOUND)
      list(APPEND tsfx_bench_missing "LMDB")
    endif()
    if(NOT tsfx_bench_missing)
      set(TSFX_BUILD_BENCHMARKS ON)
    else()
      list(JOIN tsfx_bench_missing ", " tsfx_bench_missing)
      if(tsfx_bench_mode STREQUAL "REQUIRED")
        message(FATAL_ERROR "TSFX_BUILD_BENCHMARKS is REQUIRED but ${tsfx_bench_missing} "
                            "not found (Debian: libbenchmark-dev pkg-config libsqlite3-dev "
                            "liblmdb-dev)")
      endif()
      set(TSFX_BUILD_BENCHMARKS OFF)
      list(APPEND tsfx_skipped "no benchmarks (${tsfx_bench_missing} not found)")
    endif()
  endif()

  if(tsfx_skipped)
    list(JOIN tsfx_skipped ", " tsfx_skipped)
    message(STATUS "tsfx: building the programs and the engine library; ${tsfx_skipped}. "
                   "Set TSFX_BUILD_TESTS or TSFX_BUILD_BENCHMARKS to REQUIRED to insist, "
                   "OFF to leave them out.")
  endif()
endmacro()
