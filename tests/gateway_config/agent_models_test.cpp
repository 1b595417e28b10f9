// A changed provider reaches the agent: the gateway's stored copy of it, which its "merge" mode
// would prefer, takes the key and address the configuration is written with.
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "fixture.hpp"

namespace kestrimon::gateway_config {
namespace {

using test::DataDirTest;
using kestrimon::testing::read_file;
using kestrimon::testing::write_file;

json stored_copy(const std::string& key, const std::string& base_url) {
  return {{"api", "openai-completions"}, {"apiKey", key}, {"baseUrl", base_url}, {"models", json::array()}};
}

TEST_F(DataDirTest, AChangedProvidersStoredCopyTakesTheNewKeyAndAddressAndEverythingElseIsKept) {
  struct Case {
    const char* what;
    json stored_bq;  // the agent's copy of the provider "bq" before the write
  };
  const std::string base = "http://127.0.0.1:18080/v1";
  const std::vector<Case> cases = {
      {"a new login's key", stored_copy("sk-old", base)},
      {"a new address", stored_copy("sk-new", "http://127.0.0.1:9/v1")},
      {"the same key and address", stored_copy("sk-new", base)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path models = data() / "agents" / "main" / "agent" / "models.json";
    const json other = stored_copy("sk-other", "http://127.0.0.1:7/v1");
    write_file(models, json{{"providers", {{"bq", c.stored_bq}, {"vendor", other}}}}.dump(2));

    ASSERT_TRUE(async::block_on(write_user_config("bq", "m1", "M1", " sk-new ", base)));

    const json after = json::parse(read_file(models));
    EXPECT_EQ(after["providers"]["bq"], stored_copy("sk-new", base)) << "the rest of the copy is kept";
    EXPECT_EQ(after["providers"]["vendor"], other) << "providers we did not write are the gateway's own business";
    EXPECT_EQ(logs().find("sk-"), std::string::npos) << "no key reaches the log";
    clear_logs();
  }
}

TEST_F(DataDirTest, AnUnreadableAgentModelListIsLeftToTheGateway) {
  const fs::path models = data() / "agents" / "main" / "agent" / "models.json";
  write_file(models, "{\"providers\":");
  ASSERT_TRUE(async::block_on(write_user_config("bq", "m1", "M1", "sk-new", "http://127.0.0.1:18080/v1")));
  EXPECT_EQ(read_file(models), "{\"providers\":");
}

}  // namespace
}  // namespace kestrimon::gateway_config
