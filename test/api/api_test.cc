/*
 * Checks which core name makes an agent reach a core, and how closing the agent passes from its
 * cache client to its core. The first test builds the agent from a config::Config and runs it
 * against a live simulated core and cache, once per spelling of the name. The other two need Make
 * first, then read the outcome from client_ and core_.
 */
#include "api/api.h"

#include "api/fixture.h"
#include "coresim/coresim.h"

namespace api::testing {
namespace {

class ApiTest : public AgentTest {};

// The Xray driver is made when `core` names it in any letter case; it then
// receives the additions of the load. Without it nothing reaches a core.
TEST_F(ApiTest, CoreDriverOnlyForXray) {
  static const struct {
    const char* core;
    bool driver;
  } cases[] = {{"xray", true},
               {"XRAY", true},
               {"xRaY", true},
               {"", false},
               {"v2ray", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.core);
    coresim::Options options;
    options.inbounds = {{"vless-in", coresim::Protocol::kVless}};
    coresim::Server core(options);
    ASSERT_TRUE(core.Start().ok());
    devcache::Server cache;
    ASSERT_TRUE(cache.Start().ok());
    cache.PutAccount(MakeAccount("0123456789abcdef0123456789abcdef"));
    config::Config config;
    config.Core = c.core;
    config.Cache.Address = cache.target();
    config.Endpoints.Core = {core.target()};
    config.Inbounds.Vless = "vless-in";
    logger::Config log_config;
    auto logger = std::make_shared<logger::Logger>(log_config, log_.sink());
    auto agent = New(Params{client::New(config.Cache, logger), config, logger, nullptr});
    agent->LoadAccounts();
    if (c.driver) {
      // The user may reach the core after LoadAccounts has returned, so the model is polled; after
      // ten seconds the loop gives up and the check below fails instead of hanging.
      for (auto end = std::chrono::steady_clock::now() + 10s;
           core.model().Users("vless-in").empty() &&
           std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_EQ(core.model().Users("vless-in"),
                std::vector<std::string>{"0123456789abcdef0123456789abcdef"});
    }
    EXPECT_TRUE(agent->Close().ok());
    // Looked at only after Close, so a request sent at any point of the agent's life would show.
    if (!c.driver) {
      EXPECT_TRUE(core.Requests().empty());
    }
  }
}

TEST_F(ApiTest, CloseReleasesTheCacheClientThenTheCore) {
  Make().Listen();
  EXPECT_TRUE(agent_->Close().ok());
  EXPECT_TRUE(core_->closed());
}

TEST_F(ApiTest, FailedCacheCloseLeavesTheCoreOpen) {
  Make().Listen();
  client_->close_error_ = absl::InternalError("cannot close");
  absl::Status status = agent_->Close();
  EXPECT_EQ(status.message(), "cannot close");
  EXPECT_FALSE(core_->closed());
}

}  // namespace
}  // namespace api::testing
