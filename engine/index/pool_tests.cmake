# Tests of the handle, the data and index formats, slots and the page pool.
tsfx_add_test(engine_pool_tests
  SOURCES
    data/database_test.cc
    data/slots_test.cc
    index/page_test.cc
    index/page_pool_test.cc
  LIBS tsfx_engine_testing
  LABELS engine)
