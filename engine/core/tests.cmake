# Tests of the engine core: status and call guard, file layer, names and
# copy, start-up and shutdown.
tsfx_add_test(engine_core_tests
  SOURCES
    core/call_guard_test.cc
    core/engine_test.cc
    core/isam_file_test.cc
    core/names_test.cc
  LIBS tsfx_engine_testing
)
