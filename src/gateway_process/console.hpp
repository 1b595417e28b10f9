#pragma once
// The gateway's own web console, opened in the desktop's browser with the gateway token.
#include <filesystem>
#include <functional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kestrimon::gateway_process {

// The official website address without token pairs; the gateway's own console on this machine
// (http, 127.0.0.1, localhost or [::1], port 18889) gets the gateway token in its fragment. Error
// texts as the command has them.
struct OfficialWebsiteTarget {
  std::string url;
  bool with_token = false;
  bool operator==(const OfficialWebsiteTarget&) const = default;
};
Result<OfficialWebsiteTarget> official_website_target(const std::string& base_url, const std::string& token);

// The query pairs of `query` (without "?"), decoded, minus those whose key is exactly "token".
std::vector<std::pair<std::string, std::string>> strip_token_pairs(std::string_view query);

// The private page in the data folder that forwards the browser to the console with its token.
std::filesystem::path console_page_path();

// How the desktop opens an address, and a file of ours (a path), with its default handler.
struct Openers {
  std::function<Status(const std::string& url)> open_url;
  std::function<Status(const std::string& path)> open_file;
};
// The command `open_official_website`: reads the gateway token first, then opens the address; the
// console's address with its token goes through the private page, never the opener's arguments.
Result<json> open_official_website(const std::string& base_url, const Openers& openers);

}  // namespace kestrimon::gateway_process
