#pragma once
// HTTP(S) client over libcurl, run on the blocking pool. TLS verification is always on,
// redirects are off unless asked for, and the usual proxy variables are honoured.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"

namespace kestrimon::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};  // the whole exchange
  bool follow_redirects = false;
  // The most body bytes taken (after decompression); a longer body fails the exchange with
  // "response body larger than N bytes". None: no bound.
  std::optional<size_t> max_body;
  // Called with the bytes received so far and the announced total (0 when unknown).
  std::function<void(uint64_t received, uint64_t total)> on_progress;
  // When set, the body (after any decompression) goes here piece by piece instead of into
  // Response::body; returning false ends the exchange with an error.
  std::function<bool(std::string_view piece)> on_data;
};

struct Response {
  long status = 0;
  std::string content_type;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Plain http is accepted only for loopback hosts; everything else must be https.
Result<Response> perform(const Request& request);
async::Task<Result<Response>> fetch(Request request);

// One exchange with the stage at which it ended: callers that must tell "no answer" from "an
// answer whose body could not be read" use this form.
struct Exchange {
  std::optional<std::string> error;  // none: `response` is complete
  bool head_received = false;        // the final response head arrived before the failure
  Response response;                 // status and headers once the head arrived
};
Exchange perform_exchange(const Request& request);
async::Task<Exchange> fetch_exchange(Request request);

// The body as UTF-8 text; invalid bytes are replaced.
std::string body_text(const Response& response);

}  // namespace kestrimon::http
