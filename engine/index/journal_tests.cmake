# The journal and the atomicity of every journaled operation. The longer
# fault sweeps, the ordering check over a long workload and the
# crash-recovery scenarios (child processes killed at every DOS call) carry
# the slow label.
tsfx_add_test(engine_journal_tests
  SOURCES index/journal_test.cc index/journal_fault_test.cc ../tests/crash/journal_scenario.cc
  LIBS tsfx_engine_testing)
tsfx_add_test(engine_journal_slow_tests
  SOURCES index/journal_fault_test.cc index/journal_order_test.cc
          ../tests/crash/journal_crash_test.cc ../tests/crash/journal_scenario.cc
  LIBS tsfx_engine_testing
  LABELS slow)
if(TARGET engine_journal_slow_tests)
  target_compile_definitions(engine_journal_slow_tests PRIVATE TSFX_JOURNAL_SLOW_SWEEPS)
endif()
