#pragma once
// Shared set-up of the channel tests: a fresh data folder, loopback fakes of the outside
// services with one-second time-outs, captured log lines ("<level> <message>").
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "app/data_dir.hpp"
#include "channels/internal.hpp"
#include "core/async.hpp"
#include "support/fake_http_service.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestrimon::channels::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrimon::testing::FakeFeishuService;
using kestrimon::testing::FakeHttpService;
using kestrimon::testing::FakeIlinkService;
using kestrimon::testing::read_file;
using kestrimon::testing::TempDir;
using kestrimon::testing::write_file;

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::set_data_dir_override(dir_.path());
    settings.weixin_base_url = ilink.base_url();
    settings.feishu_base_url = feishu.base_url();
    settings.weixin_timeout = 1000ms;
    settings.feishu_timeout = 1000ms;
  }
  void TearDown() override {
    app::set_data_dir_override(std::nullopt);
  }

  const fs::path& data() const { return dir_.path(); }
  std::string log_text() {
    return log_.text();
  }
  bool logged(const std::string& line) { return log_text().find(line) != std::string::npos; }

  template <class T>
  static T run(async::Task<T> task) {
    return async::block_on(std::move(task));
  }

  FakeIlinkService ilink;
  FakeFeishuService feishu;
  Settings settings;  // what the commands under test are handed

 private:
  TempDir dir_;
  kestrimon::testing::ScopedLogCapture log_{"%l %v"};
};

// A file of the golden folder beside these tests.
inline std::string golden(const std::string& name) { return read_file(fs::path(CHANNELS_GOLDEN_DIR) / name); }

}  // namespace kestrimon::channels::test
