#pragma once
// The chat channels of the gateway: the WeChat bot login by QR code, the WeChat account store with
// the channel's activation (and the gateway restart it needs), and the Feishu channel.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "app/product.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "gateway_process/gateway_process.hpp"

namespace kestrimon::channels {

using namespace std::chrono_literals;

// The gateway restart that makes a saved WeChat account take effect.
using GatewayRestart = std::function<async::Task<std::expected<void, gateway_process::RestartError>>(
    gateway_process::OpenClawState&, uint16_t, std::chrono::milliseconds, gateway_process::RestartObserver)>;

// Outside services, timings and the restart; production values by default. The program makes one
// and hands it to the commands that use it. Plain http is accepted only for loopback addresses
// (the HTTP client refuses anything else).
struct Settings {
  std::string weixin_base_url = "https://ilinkai.weixin.qq.com";
  std::string feishu_base_url = "https://open.feishu.cn";
  std::chrono::milliseconds weixin_timeout = 30000ms;  // each iLink exchange, whole
  std::chrono::milliseconds feishu_timeout = 10000ms;  // the token call, whole
  size_t answer_limit = 1024 * 1024;                   // bytes of one iLink or Feishu answer
  std::chrono::milliseconds gateway_ready_limit = 120000ms;
  uint16_t callback_port = product::kCallbackPort;
  GatewayRestart gateway_restart = gateway_process::restart_gateway;
};
// The production values, with the base addresses that the environment variables
// KESTRIMON_WEIXIN_BASE_URL and KESTRIMON_FEISHU_BASE_URL name in their place.
Settings settings_from_environment();

// WeChat bot login.
async::Task<Result<json>> get_weixin_qrcode(Settings settings);
async::Task<Result<json>> get_weixin_qrcode_status(Settings settings, std::string qrcode);

// WeChat account store and channel activation.
async::Task<Result<json>> save_weixin_config(json payload, gateway_process::OpenClawState& openclaw, Settings settings);
async::Task<Result<json>> clear_weixin_config();
async::Task<Result<json>> is_weixin_plugin_enabled();

// Feishu channel.
Result<json> get_feishu_config();
async::Task<Result<json>> save_feishu_config(std::string app_id, std::string app_secret);
async::Task<Result<json>> test_feishu_connection(Settings settings, std::string app_id, std::string app_secret);

}  // namespace kestrimon::channels
