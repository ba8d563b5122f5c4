# B-tree insertion and removal, and the tree checker.
tsfx_add_test(engine_btree_tests
  SOURCES index/btree_insert_test.cc index/btree_remove_test.cc index/tree_check_test.cc
  LIBS tsfx_engine_testing)
tsfx_add_test(engine_btree_model_tests
  SOURCES index/btree_model_test.cc
  LIBS tsfx_engine_testing
  LABELS slow)
