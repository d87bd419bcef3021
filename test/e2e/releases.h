// The Xray releases the release-dependent end-to-end tests run against: one
// of each ReceiverConfig layout and of either wording of the answers.
#ifndef TARN_TEST_E2E_RELEASES_H_
#define TARN_TEST_E2E_RELEASES_H_

#include <algorithm>
#include <string>

#include "coresim/version.h"
#include "gtest/gtest.h"

namespace e2e {

inline auto Releases() {
  return ::testing::Values(coresim::Version{1, 8, 1},
                           coresim::Version{24, 11, 5},
                           coresim::Version{26, 7, 28});
}

// "Xray1_8_1" and so on: a test name's part for the release.
inline std::string ReleaseName(
    const ::testing::TestParamInfo<coresim::Version>& info) {
  std::string name = "Xray" + coresim::VersionText(info.param);
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

}  // namespace e2e

#endif  // TARN_TEST_E2E_RELEASES_H_
