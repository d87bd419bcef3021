// A driver in front of simulated cores, for the driver's tests.
#ifndef TARN_TEST_API_CORE_XRAY_FIXTURE_H_
#define TARN_TEST_API_CORE_XRAY_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/core/xray/api.h"
#include "coresim/coresim.h"

namespace xray {

// Account hashes the driver's tests share.
inline const std::string kHash = "0123456789abcdef0123456789abcdef";
inline const std::string kA = kHash;
inline const std::string kB = "fedcba9876543210fedcba9876543210";

// No Shadowsocks inbound is listed, because the driver adds those itself, for each account that
// has a port. The tags are the ones AllProtocols names, so change both together.
inline coresim::Options SimOptions() {
  coresim::Options options;
  options.inbounds = {{"vless-in", coresim::Protocol::kVless},
                      {"vmess-in", coresim::Protocol::kVmess},
                      {"trojan-in", coresim::Protocol::kTrojan}};
  return options;
}

inline Settings AllProtocols() {
  Settings settings;
  settings.inbounds.Shadowsocks = true;
  settings.inbounds.Trojan = "trojan-in";
  settings.inbounds.Vmess = "vmess-in";
  settings.inbounds.Vless = "vless-in";
  return settings;
}

// With port 0 the driver makes no Shadowsocks inbound for the account.
inline proto::Account MakeAccount(const std::string& hash, int64_t port,
                                  const std::string& uuid) {
  proto::Account account;
  account.set_hash(hash);
  account.set_port(port);
  account.set_uuid(uuid);
  account.set_password("secret");
  return account;
}

// `cores` simulated cores and a driver whose endpoints are them, in order.
class DriverTest : public ::testing::Test {
 protected:
  void StartCores(int cores, coresim::Options options = SimOptions()) {
    for (int i = 0; i < cores; ++i) {
      sims_.push_back(std::make_unique<coresim::Server>(options));
      ASSERT_TRUE(sims_.back()->Start().ok());
    }
  }
  // StartCores must come first. The settings are taken by value, so the endpoints added here do
  // not reach the caller's copy, which can be used again.
  void Connect(Settings settings) {
    for (const auto& sim : sims_) settings.endpoints.push_back(sim->target());
    absl::StatusOr<std::unique_ptr<API>> api = API::Dial(settings);
    ASSERT_TRUE(api.ok()) << api.status();
    api_ = std::move(*api);
  }
  // A crash of any core fails the test, even when its own checks passed.
  void TearDown() override {
    for (const auto& sim : sims_) {
      EXPECT_FALSE(sim->crashed()) << testing::PrintToString(sim->faults());
    }
  }

  // Declared before api_, so the driver is destroyed while its cores still exist.
  std::vector<std::unique_ptr<coresim::Server>> sims_;
  std::unique_ptr<API> api_;
};

}  // namespace xray

#endif  // TARN_TEST_API_CORE_XRAY_FIXTURE_H_
