# Tests of the rebuild routine; source paths are relative to rebuild/.
tsfx_add_test(rebuild_tests
  SOURCES rebuild_test.cc rebuild_key_pass_test.cc
  LIBS tsfx_rebuild tsfx_engine_testing)
