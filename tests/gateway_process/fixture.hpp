#pragma once
// Shared pieces of the gateway process tests: a captured log, a fake runtime (a Python script
// standing in for node, plus an empty gateway package) in a temp program folder, a temp data
// folder, a free loopback port and foreign listeners on it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "gateway_process/internal.hpp"
#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace kestrimon::testing {

// Every log line of the process, "<level> <message>", from the first use on.
class LogCapture {
 public:
  static LogCapture& instance();
  size_t mark() const;
  std::vector<std::string> since(size_t mark) const;
  bool contains(const std::string& needle, size_t from = 0) const;
  size_t count(const std::string& needle, size_t from = 0) const;
  void append(std::string line);

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};
inline LogCapture& logs() { return LogCapture::instance(); }

uint16_t free_port();

// Polls `pred` until it holds or `limit` passes; the result of the last check.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(15));

// A separate process listening on 127.0.0.1:<port> (several may share the port with reuse).
class ForeignListener {
 public:
  explicit ForeignListener(uint16_t port, bool reuse_port = false);
  ~ForeignListener();
  platform::Pid pid() const { return child_->pid(); }
  bool alive() const { return platform::is_process_alive(child_->pid()); }

 private:
  std::shared_ptr<platform::Child> child_;
};

// The fake runtime in a temp program folder, a temp data folder and short timings.
class GatewayProcessTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The state the commands under test act on. Its settings point at the fake runtime, the free
  // port and short timings.
  gateway_process::OpenClawState openclaw;
  gateway_process::Settings& settings() { return openclaw.settings; }

  const std::filesystem::path& prog() const { return prog_.path(); }
  const std::filesystem::path& data() const { return data_.path(); }
  uint16_t port() const { return port_; }

  // What the fake gateway wrote about itself at its last start (waits for it).
  json last_launch() const;
  size_t launch_count() const;
  // "listen" (default), "silent" (never opens the port), "exit" (ends at once) or "late:<seconds>"
  // (listens after that long).
  void set_gateway_mode(const std::string& mode);
  // Answers of the next script runs, in order: {"stdout","stderr","code","sleep",
  // "write_state": {path in the data folder: content}}.
  void plan_scripts(const json& steps);
  std::vector<json> script_calls() const;
  // Removes the fake runtime (both places).
  void remove_runtime();
  void write_gateway_token(const std::string& token);
  // The gateway's own identity as its package writes it, and paired.json listing that device with
  // fewer scopes than the repair asks: only connecting tells whether it holds them.
  static constexpr const char* kGatewayIdentity =
      R"({"version":1,"deviceId":"6f791f837db87b5f334cb6e24fa0d7ad3dcca704007eacc63e5e2ac95a0a4576",)"
      R"("publicKeyPem":"-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAc17/iFYFJs0r+JZXLDfJkALJoCktACI7Xe/U84i1el4=\n)"
      R"(-----END PUBLIC KEY-----\n","privateKeyPem":"k"})";
  static constexpr const char* kPairedReadOnly =
      R"({"6f791f837db87b5f334cb6e24fa0d7ad3dcca704007eacc63e5e2ac95a0a4576":)"
      R"({"deviceId":"6f791f837db87b5f334cb6e24fa0d7ad3dcca704007eacc63e5e2ac95a0a4576","scopes":["operator.read"]}})";
  void write_known_gateway_device() const;

  bool pid_file_exists() const;
  json pid_file() const;

 private:
  TempDir prog_;
  TempDir data_;
  uint16_t port_ = 0;
};

}  // namespace kestrimon::testing
