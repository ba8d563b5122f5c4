# Tests of the data files: create, open, flush, close and the records; the
# exit handler's closing of open databases runs in a child process.
tsfx_add_test(engine_data_tests
  SOURCES data/database_ops_test.cc data/records_test.cc
  LIBS tsfx_engine_testing)
tsfx_add_test(engine_exit_handler_tests
  SOURCES data/exit_handler_test.cc
  LIBS tsfx_engine_testing)
