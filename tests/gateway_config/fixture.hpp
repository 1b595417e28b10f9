/*
 * Redirects the data folder to a temporary directory before a test and lifts the override
 * afterwards, so the code under test and the test's own helpers work on the same files. The model
 * choice is reset as well, because it lives outside the fixture and would otherwise carry over
 * from the test before. Captured log lines pile up until clear_logs is called.
 */
#pragma once
// Shared set-up of the gateway configuration tests: a fresh data folder, default model values,
// captured log lines.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/data_dir.hpp"
#include "core/json_file.hpp"
#include "gateway_config/gateway_config.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestrimon::gateway_config::test {

namespace fs = std::filesystem;
using kestrimon::testing::read_file;
using kestrimon::testing::TempDir;
using kestrimon::testing::write_file;

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::set_data_dir_override(dir_.path());
    apply_model_config({"bq", "", "", "", ""});
  }
  void TearDown() override {
    app::set_data_dir_override(std::nullopt);
  }

  // Stays at the temporary folder even after a test has pointed the override elsewhere.
  const fs::path& data() const { return dir_.path(); }
  fs::path config_path() const { return data() / ".openclaw.json"; }
  fs::path settings_path() const { return data() / "kestrimon.json"; }
  json config() const { return json::parse(read_file(config_path())); }
  std::string logs() { return log_.text(); }
  void clear_logs() { log_.clear(); }

  // Files whose name begins with `prefix` in the data folder.
  std::vector<fs::path> files_starting(const std::string& prefix) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data()))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
  }

 private:
  TempDir dir_;
  kestrimon::testing::ScopedLogCapture log_{"%l %v"};
};

}  // namespace kestrimon::gateway_config::test
