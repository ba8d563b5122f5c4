// The name of a parameterised test's case: the `name` field of its
// parameter, for INSTANTIATE_TEST_SUITE_P.
#ifndef TSFX_TESTING_CASE_NAME_H_
#define TSFX_TESTING_CASE_NAME_H_

#include <gtest/gtest.h>

#include <string>

namespace tsfx::testing {

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& case_info) {
  return case_info.param.name;
}

}  // namespace tsfx::testing

#endif  // TSFX_TESTING_CASE_NAME_H_
