// A comparison of large bodies for tests: it says where they first differ, or their sizes,
// without printing them whole.
#pragma once

#include <algorithm>
#include <string_view>

#include <gtest/gtest.h>

namespace qm::test {

inline testing::AssertionResult same_bytes(std::string_view actual, std::string_view expected) {
  std::size_t common = std::min(actual.size(), expected.size());
  auto mismatch = std::mismatch(actual.begin(), actual.begin() + common, expected.begin());
  if (mismatch.first != actual.begin() + common)
    return testing::AssertionFailure()
           << "first difference at offset " << (mismatch.first - actual.begin());
  if (actual.size() != expected.size())
    return testing::AssertionFailure() << actual.size() << " bytes instead of " << expected.size();
  return testing::AssertionSuccess();
}

}  // namespace qm::test
