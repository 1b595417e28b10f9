/*
 * Performs HTTP requests with libcurl, blocking in perform_exchange or as a task through the
 * blocking pool. perform_exchange refuses unsuitable URLs, sets up one curl handle and lets the
 * callbacks fill the response while curl_easy_perform runs. on_header tracks which response head
 * is the final one, so that an Exchange can carry both a received head and a later error. perform
 * and fetch reduce that to either a response or an error.
 */
#include "core/http_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "core/text.hpp"
#include "core/url.hpp"

namespace kestrimon::http {
namespace {

void global_init() {
  // Requests may start on several pool threads at once; call_once makes the others wait until the
  // global setup is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  const Request* request;
  std::string* body;
  bool exceeded = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  // With on_data set, the bytes go only to it: body stays empty and max_body is not consulted.
  // Returning false from it aborts the transfer.
  if (sink->request->on_data) return sink->request->on_data(std::string_view(data, n)) ? n : CURL_WRITEFUNC_ERROR;
  // Checked before appending, so body never grows past the limit: with a limit of 10 and 8 bytes
  // held, a chunk of 2 fits and a chunk of 3 ends the transfer.
  if (sink->request->max_body && sink->body->size() + n > *sink->request->max_body) {
    sink->exceeded = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body->append(data, n);
  return n;
}

struct HeadState {
  std::map<std::string, std::string>* headers;
  bool follow_redirects = false;
  long status = 0;
  bool complete = false;  // the blank line of a final (not redirecting) response head arrived
};

// curl calls this once for each header line, including the status line and the blank line that
// ends a head.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* head = static_cast<HeadState*>(user);
  std::string_view line(data, size * count);
  if (text::starts_with(line, "HTTP/")) {
    // A new head (after an interim or redirecting one) starts over.
    head->headers->clear();
    head->complete = false;
    auto sp = line.find(' ');
    // Takes the three characters after the first space, so "HTTP/1.1 404 Not Found" and "HTTP/2
    // 404" both give 404.
    head->status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    return size * count;
  }
  if (text::trim_view(line).empty()) {
    const bool interim = head->status >= 100 && head->status < 200;
    // Needs the location header seen earlier in this head: a 304 without one is final even when
    // redirects are followed.
    const bool redirecting = head->follow_redirects && head->status >= 300 && head->status < 400 &&
                             head->headers->contains("location");
    if (!interim && !redirecting) head->complete = true;
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Lower-case names make lookups such as "location" independent of the server's spelling. When
    // a name repeats, the last value wins.
    std::string name = text::ascii_lower(text::trim_view(line.substr(0, colon)));
    (*head->headers)[name] = text::trim(line.substr(colon + 1));
  }
  return size * count;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* cb = static_cast<const std::function<void(uint64_t, uint64_t)>*>(user);
  if (*cb) (*cb)(static_cast<uint64_t>(now), static_cast<uint64_t>(total));
  // A nonzero result would make curl abort the transfer.
  return 0;
}

// https anywhere; plain http only to this machine.
bool is_loopback_http(const std::string& url) {
  auto address = url::parse(url);
  if (!address || address->host.empty()) return false;
  return address->scheme == "https" || (address->scheme == "http" && url::is_loopback_host(address->host));
}

}  // namespace

Exchange perform_exchange(const Request& request) {
  global_init();
  Exchange out;
  if (!is_loopback_http(request.url)) {
    out.error = "refusing insecure or invalid URL: " + request.url;
    return out;
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    out.error = "curl_easy_init failed";
    return out;
  }
  Response& response = out.response;
  HeadState head{&response.headers, request.follow_redirects};
  BodySink sink{&request, &response.body};
  curl_slist* headers = nullptr;
  // curl copies each string, so the temporary may go, but the list itself must live until the
  // transfer is over.
  for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // Without NOBODY, curl would wait for the body that the response headers announce but a HEAD
  // reply never carries.
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // An empty POST still gets here, so that curl sends a body of length zero. curl does not copy
  // POSTFIELDS; request.body must stay unchanged until the transfer ends.
  if (!request.body.empty() || (request.method != "GET" && request.method != "HEAD")) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects may lead only to https, even when the first URL was plain http on this machine.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // Keeps curl from using signals for timeouts, which does not work with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  if (request.on_progress) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request.on_progress);
  }
  if (request.follow_redirects) curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  CURLcode rc = curl_easy_perform(curl);
  // Stays true when the body fails after a complete head, so a 200 whose body exceeds the limit
  // reports its status along with the error.
  out.head_received = head.complete || rc == CURLE_OK;
  if (out.head_received) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    char* ct = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct);
    // ct points into memory owned by the handle, so it is copied before the cleanup below.
    if (ct) response.content_type = ct;
  }
  // Tested first because curl itself would report only a general write error. exceeded is set only
  // when max_body has a value.
  if (sink.exceeded) out.error = "response body larger than " + std::to_string(*request.max_body) + " bytes";
  else if (rc != CURLE_OK) out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

Result<Response> perform(const Request& request) {
  Exchange ex = perform_exchange(request);
  // Drops a head that did arrive; callers that need the status of a broken transfer use
  // perform_exchange.
  if (ex.error) return fail(std::move(*ex.error));
  return std::move(ex.response);
}

async::Task<Exchange> fetch_exchange(Request request) {
  // The closure owns the request, which keeps the pointers given to curl valid while the pool
  // thread works. The request's callbacks run on that thread too.
  auto work = [r = std::move(request)] { return perform_exchange(r); };
  co_return co_await async::run_blocking(std::move(work));
}

async::Task<Result<Response>> fetch(Request request) {
  auto work = [r = std::move(request)] { return perform(r); };
  co_return co_await async::run_blocking(std::move(work));
}

std::string body_text(const Response& response) {
  // UTF-8 is what every service we talk to sends; other charsets are read as UTF-8 too.
  return text::utf8_lossy(response.body);
}

}  // namespace kestrimon::http
