#pragma once
// Shared set-up of the gateway configuration tests: a fresh data folder, default model values,
// captured log lines.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/json_file.hpp"
#include "gateway_config/gateway_config.hpp"
#include "shell/data_dir.hpp"
#include "support/temp_dir.hpp"

namespace kestrimon::gateway_config::test {

namespace fs = std::filesystem;
using kestrimon::testing::read_file;
using kestrimon::testing::TempDir;
using kestrimon::testing::write_file;

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::set_data_dir_override(dir_.path());
    apply_model_config({"bq", "", "", "", ""});
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    logger->set_level(spdlog::level::trace);
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(logger);
  }
  void TearDown() override {
    spdlog::set_default_logger(previous_);
    shell::set_data_dir_override(std::nullopt);
  }

  const fs::path& data() const { return dir_.path(); }
  fs::path config_path() const { return data() / ".openclaw.json"; }
  fs::path settings_path() const { return data() / "kestrimon.json"; }
  json config() const { return json::parse(read_file(config_path())); }
  std::string logs() const { return log_.str(); }
  void clear_logs() { log_.str(""); }

  // Files whose name begins with `prefix` in the data folder.
  std::vector<fs::path> files_starting(const std::string& prefix) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data()))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
  }

 private:
  TempDir dir_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace kestrimon::gateway_config::test
