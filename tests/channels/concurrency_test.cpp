// Writers of `.openclaw.json` running at the same time never lose each other's sections: the
// channel saves, a model change and the bootstrap's configuration rewrite.
#include <thread>

#include "fixture.hpp"
#include "gateway_config/gateway_config.hpp"
#include "gateway_process/gateway_process.hpp"

namespace kestrimon::channels::test {
namespace {

namespace gp = gateway_process;

TEST_F(ChannelTest, ConcurrentWritersKeepEachOthersSections) {
  settings.gateway_restart = [](gp::OpenClawState&, uint16_t, std::chrono::milliseconds,
                                gp::RestartObserver) -> async::Task<std::expected<void, gp::RestartError>> {
    co_return std::expected<void, gp::RestartError>{};
  };
  gateway_config::set_model_config_values({"bq", "m-0", "M", "sk", "http://127.0.0.1:1/v1"});
  gp::OpenClawState state;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  auto check = [&](const auto& r) {
    if (!r) ++failures;
  };
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) check(run(save_feishu_config("cli_" + std::to_string(i), "sec")));
  });
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      check(run(save_weixin_config({{"baseurl", "b"},
                                    {"bot_token", "t"},
                                    {"ilink_bot_id", "bot" + std::to_string(i) + "@x"},
                                    {"ilink_user_id", "u"}},
                                   state, settings)));
  });
  writers.emplace_back([&] {  // a model change
    for (int i = 0; i < kRounds; ++i)
      check(run(gateway_config::write_user_config("bq", "m-" + std::to_string(i), "M", "sk", "http://127.0.0.1:1/v1")));
  });
  writers.emplace_back([&] {  // the bootstrap's rewrite before each start
    for (int i = 0; i < kRounds; ++i) check(run(gateway_config::refresh_gateway_config(data())));
  });
  writers.emplace_back([&] {  // a reader always sees a whole document (or none yet)
    for (int i = 0; i < kRounds * 4; ++i) {
      const std::string text = read_file(data() / ".openclaw.json");
      if (!text.empty() && !json::accept(text)) ++failures;
      std::this_thread::sleep_for(1ms);
    }
  });
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);

  const json doc = json::parse(read_file(data() / ".openclaw.json"));
  EXPECT_EQ(doc["channels"]["feishu"]["appId"], "cli_" + std::to_string(kRounds - 1));
  EXPECT_EQ(doc["channels"]["openclaw-weixin"]["enabled"], true);
  EXPECT_EQ(doc["plugins"]["entries"]["openclaw-weixin"]["enabled"], true);
  EXPECT_TRUE(doc["gateway"]["auth"]["token"].is_string());
  EXPECT_TRUE(doc["agents"]["defaults"]["model"]["primary"].is_string());
  EXPECT_EQ(doc["plugins"]["slots"]["memory"], "none");
  // The account store saw every save: the last bot is indexed, the earlier ones of the same user gone.
  EXPECT_EQ(json::parse(read_file(data() / "openclaw-weixin" / "accounts.json")),
            json::array({"bot" + std::to_string(kRounds - 1) + "-x"}));
  // No temporary files were left behind.
  for (const auto& e : fs::directory_iterator(data()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace kestrimon::channels::test
