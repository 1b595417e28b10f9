// The local callback server against real HTTP clients (libcurl, and raw sockets where curl
// would not misbehave): every answer, the refusals, the queues and the page events.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "remote_bridge/fixture.hpp"
#include "support/loopback_exchange.hpp"

using namespace kestrimon;
using namespace kestrimon::testing;
using async::block_on;

namespace {

// What one HTTP exchange gave back. The helpers below fill it in, and the tests compare its parts
// with what the server should answer.
struct Answer {
  // Stays 0 when the transfer itself fails, so a refused connection or a timeout cannot pass for
  // an HTTP status.
  long status = 0;
  std::string body;
  std::string headers;  // raw header block, lower-cased
};

// libcurl may deliver one answer in several pieces, so each is appended. It must return the full
// byte count, since any other number makes libcurl abort the transfer. Used for both body and
// headers, with the target string passed as `out`.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The Authorization header of the running server's session; added to every request that does
// not name one itself.
std::string g_authorization;

// Sends one request on a fresh libcurl handle, and so on its own connection, and waits for the
// answer. A header given as a name and a colon with no value is not sent, and it also suppresses
// the one libcurl would add itself; the tests use this to leave out Content-Type and
// Authorization.
Answer request(uint16_t port, const std::string& method, const std::string& path, std::vector<std::string> headers,
               const std::string& body, bool with_body = true) {
  Answer a;
  // Header names are case-insensitive, so the first 14 characters are lowered before they are
  // compared with "authorization:". An entry with no value after the colon counts as naming the
  // header too, which lets a test send none at all.
  const bool names_authorization = std::ranges::any_of(headers, [](const std::string& h) {
    return h.size() >= 14 && std::equal(h.begin(), h.begin() + 14, "authorization:", [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == y;
           });
  });
  if (!names_authorization && !g_authorization.empty()) headers.push_back(g_authorization);
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Ignores any proxy set in the environment, which could otherwise answer in place of the server.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // This changes only the method word on the request line; whether a body is sent depends on the
  // POST options below.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (with_body) {
    // libcurl keeps only the pointer, so `body` has to live until the transfer ends. The size is
    // given separately, so a zero byte would not cut the body short.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
  // The list may be freed only after the transfer, because the handle refers to it without copying
  // it.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  // Values are lowered as well as names, so tests must search in lower case, as with "allow:
  // post".
  for (auto& c : a.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a;
}

Answer post_json(uint16_t port, const std::string& body) {
  return request(port, "POST", "/callback", {"Content-Type: application/json"}, body);
}

std::string raw_exchange(uint16_t port, const std::string& raw, bool half_close) {
  return loopback_exchange(port, raw, half_close);
}

// Runs one server per test on a free port with a fresh secret. The test keeps both queues, so it
// can read what the server put there or close one beforehand.
class CallbackServerTest : public ::testing::Test {
 protected:
  uint16_t port = free_port();
  rb::OutboundQueue backend = async::make_queue<rb::OutboundGatewayMessage>();
  rb::PageQueue page = async::make_queue<rb::OpenClawResponseEvent>();
  // Empty when the start failed or when a test stopped the server itself; TearDown then has
  // nothing to stop.
  std::optional<rb::CallbackServerHandle> server;
  const std::string secret = rb::new_callback_secret();

  void SetUp() override {
    // Set before any request is made, so that request() adds this session's secret by default.
    g_authorization = "Authorization: " + rb::callback_authorization(secret);
    auto started = rb::run_callback_server(port, secret, backend, page, rb::Settings{});
    // A fatal failure here makes googletest skip the test body, but TearDown still runs.
    ASSERT_TRUE(started) << started.error();
    server = *started;
  }
  void TearDown() override {
    if (server) block_on(server->stop());
    g_authorization.clear();
  }
  // Takes whatever is queued without waiting. The queue is empty afterwards, so a later call sees
  // only events that came after this one.
  std::vector<rb::OutboundGatewayMessage> backend_items() {
    std::vector<rb::OutboundGatewayMessage> out;
    while (auto m = backend->try_pop()) out.push_back(std::move(*m));
    return out;
  }
  std::vector<rb::OpenClawResponseEvent> page_items() {
    std::vector<rb::OpenClawResponseEvent> out;
    while (auto m = page->try_pop()) out.push_back(std::move(*m));
    return out;
  }
};

// Two messages that cover the optional fields both ways: the first leaves some out and carries an
// unknown key, the second has an explicit null.
const std::string kTwo =
    R"({"account_id":"acc","messages":[{"type":"text","to":"u1","text":"你好","extra":1},)"
    R"({"type":"image","to":"u2","replyTo":"m1","mediaUrl":"https://x/y.png","mediaType":"image/png","text":null}]})";

}  // namespace

TEST_F(CallbackServerTest, ACallbackBecomesOneEventPerMessageOnBothQueues) {
  // Must exist before the request, since the log lines checked below are written while it is
  // handled.
  ScopedLogCapture log;
  auto a = post_json(port, kTwo);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"status":"ok"})");
  EXPECT_NE(a.headers.find("content-type: application/json"), std::string::npos) << a.headers;

  auto sent = backend_items();
  auto shown = page_items();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(shown.size(), 2u);
  // Fields the message lacked appear as null, the unknown key `extra` is dropped, and the payload
  // keys come in alphabetical order.
  EXPECT_EQ(rb::frame_text(sent[0]),
            R"({"type":"openclaw_response","payload":{"mediaType":null,"mediaUrl":null,"replyTo":null,"text":"你好","to":"u1","type":"text"}})");
  EXPECT_EQ(rb::frame_text(sent[1]),
            R"({"type":"openclaw_response","payload":{"mediaType":"image/png","mediaUrl":"https://x/y.png","replyTo":"m1","text":null,"to":"u2","type":"image"}})");
  // Each message gets its own id, even when both arrive in one callback. 36 characters is the
  // length of a UUID written with hyphens.
  EXPECT_NE(shown[0].id, shown[1].id);
  EXPECT_EQ(shown[0].id.size(), 36u);
  // A count of seconds has ten digits from 2001 to 2286, while milliseconds would have thirteen
  // today.
  EXPECT_EQ(std::to_string(shown[0].timestamp).size(), 10u) << "seconds, not milliseconds";
  const std::string form = dump_compact(rb::event_json(shown[1]));
  // The text is compared from its first byte, so this also fixes the key order: id, msg_type,
  // payload.
  EXPECT_TRUE(form.starts_with(R"({"id":")" + shown[1].id + R"(","msg_type":"openclaw_response","payload":{"mediaType")")) << form;
  EXPECT_NE(log.text().find("📨 Received OpenClaw callback: 2 messages"), std::string::npos);

  // An empty list is fine; a media type with +json and parameters is JSON too.
  auto empty = request(port, "POST", "/callback", {"Content-Type: application/vnd.kestrimon+json; charset=utf-8"},
                       R"({"account_id":"a","messages":[]})");
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(backend_items().empty());
  EXPECT_NE(log.text().find("📨 Received OpenClaw callback: 0 messages"), std::string::npos);
}

// Each row differs from a good callback in the one respect it names, and request() adds the valid
// secret to all of them. A refusal therefore comes from that difference and not from a missing
// authorization.
TEST_F(CallbackServerTest, EveryRefusalOfTheTable) {
  struct Case {
    const char* what;
    std::string method, path;
    std::vector<std::string> headers;
    std::string body;
    long status;
    // A non-empty text is compared only as a prefix, because what follows it may be detail from
    // the parser.
    std::string answer_prefix;  // of the body; "" means empty
  };
  const std::string json_type = "Content-Type: application/json";
  const std::string port_text = std::to_string(port);
  // Broken JSON gives 400, while well-formed JSON of the wrong shape gives 422 with the path of
  // the fault: messages[1] is the second message, as counting starts at 0. A repeated key is
  // refused rather than letting the last value win. The Host rows show that the port must match as
  // well as the name.
  const std::vector<Case> cases = {
      {"no content type", "POST", "/callback", {"Content-Type:"}, kTwo, 415,
       "Expected request with `Content-Type: application/json`"},
      {"text/plain", "POST", "/callback", {"Content-Type: text/plain"}, kTwo, 415, "Expected request with"},
      {"text/json", "POST", "/callback", {"Content-Type: text/json"}, kTwo, 415, "Expected request with"},
      {"not JSON", "POST", "/callback", {json_type}, "{nope", 400, "Failed to parse the request body as JSON: "},
      {"trailing data", "POST", "/callback", {json_type}, R"({"account_id":"a","messages":[]} x)", 400,
       "Failed to parse the request body as JSON: "},
      {"second lacks to", "POST", "/callback", {json_type},
       R"({"account_id":"a","messages":[{"type":"t","to":"u"},{"type":"t"}]})", 422,
       "Failed to deserialize the JSON body into the target type: messages[1]: missing field `to`"},
      {"mistyped text", "POST", "/callback", {json_type}, R"({"account_id":"a","messages":[{"type":"t","to":"u","text":5}]})",
       422, "Failed to deserialize the JSON body into the target type: messages[0].text: invalid type"},
      {"no account", "POST", "/callback", {json_type}, R"({"messages":[]})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `account_id`"},
      {"repeated key", "POST", "/callback", {json_type}, R"({"account_id":"a","messages":[{"type":"t","to":"u","to":"v"}]})",
       422, "Failed to deserialize the JSON body into the target type: messages[0].to: duplicate field `to`"},
      {"GET", "GET", "/callback", {}, "", 405, ""},
      {"trailing slash", "POST", "/callback/", {json_type}, kTwo, 404, ""},
      {"other path", "POST", "/other", {json_type}, kTwo, 404, ""},
      {"foreign host", "POST", "/callback", {json_type, "Host: attacker.example:" + port_text}, kTwo, 403, "Forbidden"},
      {"other port", "POST", "/callback", {json_type, "Host: 127.0.0.1:1"}, kTwo, 403, "Forbidden"},
      {"browser origin", "POST", "/callback", {json_type, "Origin: https://attacker.example"}, kTwo, 403, "Forbidden"},
      {"null origin", "POST", "/callback", {json_type, "Origin: null"}, kTwo, 403, "Forbidden"},
  };
  for (const auto& c : cases) {
    // The GET row must go without POST options, which would give it a body.
    auto a = request(port, c.method, c.path, c.headers, c.body, c.method != "GET");
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (c.answer_prefix.empty()) {
      EXPECT_EQ(a.body, "") << c.what;
    } else {
      EXPECT_TRUE(a.body.starts_with(c.answer_prefix)) << c.what << ": " << a.body;
    }
    // HTTP requires a 405 answer to list the allowed methods.
    if (c.status == 405) {
      EXPECT_NE(a.headers.find("allow: post"), std::string::npos) << a.headers;
    }
  }
  // The queues are drained only here, so an event produced by any row above would still be found.
  EXPECT_TRUE(backend_items().empty()) << "no refused body produced an event";
  EXPECT_TRUE(page_items().empty());

  // The reader's error names the position, never the text it read.
  auto bad = post_json(port, R"({"account_id": secret-text})");
  // The body breaks off into plain text where a value should start, the point at which a parser
  // might quote its input.
  EXPECT_EQ(bad.body.find("secret-text"), std::string::npos) << bad.body;

  // A named loopback host is fine.
  EXPECT_EQ(request(port, "POST", "/callback", {json_type, "Host: localhost:" + port_text}, kTwo).status, 200);
}

TEST_F(CallbackServerTest, BodyLimitIsTwoMebibytes) {
  const std::string head = R"({"account_id":"a","messages":[]})";
  // Spaces after the JSON value are valid, so they bring the body to the limit without changing
  // its meaning. The head is 32 bytes, which leaves 2097120 spaces to reach 2097152.
  std::string exact = head + std::string(2 * 1024 * 1024 - head.size(), ' ');
  ASSERT_EQ(exact.size(), 2097152u);
  EXPECT_EQ(post_json(port, exact).status, 200);
  // One byte more, 2097153, is already too much: the limit itself is still allowed.
  auto over = post_json(port, exact + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

  // Chunked, without a length: the limit holds as well.
  auto chunked = request(port, "POST", "/callback", {"Content-Type: application/json", "Transfer-Encoding: chunked"},
                         exact + " ");
  // With no length announced, the server can find the excess only by counting the bytes as they
  // arrive.
  EXPECT_EQ(chunked.status, 413);
}

TEST_F(CallbackServerTest, ABodyCutShortAnswers400) {
  // Announces 100 bytes but sends 13. It is written by hand because libcurl would send a length
  // that matches its body.
  const std::string raw = "POST /callback HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                          g_authorization + "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"account_id\"";
  // Closing only the sending side tells the server that no more will come, while the answer can
  // still be read.
  const std::string answer = raw_exchange(port, raw, /*half_close=*/true);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_NE(answer.find("Failed to buffer the request body: "), std::string::npos) << answer;
  // No Host at all is refused.
  const std::string no_host = raw_exchange(port, "GET /callback HTTP/1.0\r\n\r\n", false);
  EXPECT_TRUE(no_host.starts_with("HTTP/1.1 403")) << no_host;
}

TEST_F(CallbackServerTest, ClosedBackendQueueStillReachesThePage) {
  ScopedLogCapture log;
  // Closed before the callback arrives, so every attempt to pass a message to the backend fails.
  backend->close();
  auto a = post_json(port, kTwo);
  // The sender still gets 200: a lost backend link shows only in the log, not in the answer.
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(page_items().size(), 2u);
  EXPECT_NE(log.text().find("❌ Failed to send to WebSocket: channel closed"), std::string::npos);
}

TEST_F(CallbackServerTest, OnlyTheLoopbackAddressAnswers) {
  // 127.0.0.2 reaches this machine too, but the listener is bound to 127.0.0.1 alone.
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.2:" + std::to_string(port) + "/callback";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  // Any HTTP answer, even a refusal, would count as CURLE_OK, so this demands that none came at
  // all.
  EXPECT_NE(curl_easy_perform(curl), CURLE_OK);
  curl_easy_cleanup(curl);
}

TEST_F(CallbackServerTest, StopFreesThePortAndEndsTheForwarder) {
  auto app = std::make_shared<FakeApp>();
  // From here the forwarder takes the page events, so this test looks at what reached the app and
  // leaves page_items() alone.
  async::spawn(rb::forward_callback_events(app, page));
  ASSERT_EQ(post_json(port, kTwo).status, 200);
  // The answer to the POST does not wait for the forwarder, so both events have to be awaited
  // before they are read.
  ASSERT_TRUE(app->wait_for("openclaw-response", 2));
  // The payload is JSON text, so it is parsed before its fields are compared.
  auto first = files::parse_json(app->named("openclaw-response")[0].payload);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["msg_type"], "openclaw_response");
  EXPECT_EQ((*first)["payload"]["to"], "u1");

  // A connection that stays open (keep-alive) does not hold the stop up.
  int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Returns only when the stop is complete, although the idle connection above is still open on
  // our side.
  block_on(server->stop());
  // Keeps TearDown from stopping the same server a second time.
  server.reset();
  EXPECT_TRUE(page->is_closed());
  ::close(idle);
  // The port is free again: a new server binds it.
  auto again =
      rb::run_callback_server(port, secret, backend, async::make_queue<rb::OpenClawResponseEvent>(), rb::Settings{});
  // The second server has its own page queue because the first stop closed `page`. The backend
  // queue is reused.
  ASSERT_TRUE(again) << again.error();
  // This handle is local and TearDown does not know of it, so the test stops it here.
  block_on(again->stop());
}

// Occupies the port with a plain socket first, then checks that the start fails with a readable
// error and also ends the page queue.
TEST(CallbackServerBind, AForeignListenerIsReportedNotTakenForOurs) {
  const uint16_t port = free_port();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening matters: on Linux, two sockets that both set SO_REUSEADDR may bind the same port as
  // long as neither listens.
  ASSERT_EQ(::listen(fd, 4), 0);
  // Kept in a variable, unlike the backend queue, because its state is checked after the failed
  // start.
  auto page = async::make_queue<rb::OpenClawResponseEvent>();
  auto started = rb::run_callback_server(port, rb::new_callback_secret(),
                                         async::make_queue<rb::OutboundGatewayMessage>(), page, rb::Settings{});
  ::close(fd);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Failed to bind callback server to 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  EXPECT_TRUE(page->is_closed()) << "the forwarder of a server that never ran ends";
}

namespace {

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const std::string& field) {
  // A matching line looks like "VmRSS:    5120 kB". stol skips the blanks and stops before the
  // unit, giving 5120.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  // No such field, or the file could not be read.
  return -1;
}

// The count includes the descriptor that the directory iterator itself holds. Each call has that
// same extra one, so it cancels out when two counts are compared.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Sockets of this network namespace on local port `port` in CLOSE-WAIT (state 08).
int close_wait_on(uint16_t port) {
  // This table lists IPv4 sockets only, which is enough for a server on 127.0.0.1.
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // Skips the line of column titles.
  std::getline(in, line);
  int n = 0;
  char want[8];
  // The table writes ports as four upper-case hex digits after a colon: 8080 becomes ":1F90",
  // which with the closing zero fits in 8 bytes.
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // Only the local column is matched. Our clients' sockets carry this port in the remote column
    // and must not be counted.
    if (local.ends_with(want) && state == "08") ++n;
  }
  return n;
}

// Records whatever reaches the panic hook while it lives.
struct PanicRecorder {
  // Shared with the handler, so the counter stays valid even if a copy of the handler outlives
  // this object.
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  async::PanicHandler previous;
  PanicRecorder() {
    // The old handler comes back from the exchange and is kept for the destructor to reinstate.
    previous = async::exchange_panic_handler([c = count](const std::string&) { ++*c; });
  }
  ~PanicRecorder() { async::set_panic_handler(previous); }
};

}  // namespace

TEST_F(CallbackServerTest, OnlyTheSessionsSecretIsAccepted) {
  // A real secret of the same kind, so it differs from the right one only in value and not in
  // form.
  const std::string other = rb::new_callback_secret();
  ASSERT_NE(other, secret);
  struct Case {
    const char* what;
    std::vector<std::string> headers;  // besides the content type
    long status;
  };
  // The longer and the shortened secret catch a comparison that stops at the end of the shorter
  // text. The shortened row requires secrets of more than 32 characters. Sending the right secret
  // twice is refused too, and the last row shows that the same request passes with it once.
  const std::vector<Case> cases = {
      {"no authorization", {"Authorization:"}, 403},
      {"another session's secret", {"Authorization: Bearer " + other}, 403},
      {"the secret without its scheme", {"Authorization: " + secret}, 403},
      {"the secret and more", {"Authorization: Bearer " + secret + "0"}, 403},
      {"a prefix of the secret", {"Authorization: Bearer " + secret.substr(0, 32)}, 403},
      {"the secret twice", {"Authorization: Bearer " + secret, "Authorization: Bearer " + secret}, 403},
      {"the secret", {"Authorization: Bearer " + secret}, 200},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    // The content type is always valid, so only the authorization decides the outcome.
    headers.insert(headers.begin(), "Content-Type: application/json");
    auto a = request(port, "POST", "/callback", headers, kTwo);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (c.status == 403) {
      EXPECT_EQ(a.body, "Forbidden") << c.what;
    }
    // kTwo holds two messages. The queues are emptied on each pass, so the count belongs to this
    // row alone.
    const size_t events = c.status == 200 ? 2 : 0;
    EXPECT_EQ(backend_items().size(), events) << c.what;
    EXPECT_EQ(page_items().size(), events) << c.what;
  }
}

TEST_F(CallbackServerTest, ADeeplyNestedBodyIsRefusedCheaplyAndNothingStops) {
  ScopedLogCapture log;
  PanicRecorder panics;
  // About 160 KB, nested 80,000 deep inside the message list.
  const std::string nested = R"({"account_id":"a","messages":[)" + std::string(80000, '[') + std::string(80000, ']') + "]}";
  // The peak resident size starts over here (where the kernel allows it).
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Measured just before the request. If the peak could not be reset, VmHWM may still hold an
  // older, higher value, which only makes the check below stricter.
  const long before = status_kb("VmRSS");
  auto a = post_json(port, nested);
  // Server and client share this process, so the peak covers the memory of both.
  const long peak = status_kb("VmHWM");
  EXPECT_EQ(a.status, 400) << a.body;
  // The parser must give up at its depth limit, long before it reaches level 80,000.
  EXPECT_TRUE(a.body.starts_with("Failed to parse the request body as JSON: JSON nested deeper than 128 levels")) << a.body;
  // 50 * 1024 kB is 50 MiB, against a body of about 160 KB. Building a tree of nested values
  // before refusing could cost far more than the text itself.
  EXPECT_LT(peak - before, 50 * 1024) << "kB of memory taken by one refused body";
  EXPECT_EQ(*panics.count, 0);
  EXPECT_TRUE(backend_items().empty());

  // The server goes on, and leaves no socket half closed.
  EXPECT_EQ(post_json(port, kTwo).status, 200);
  // The server may close its side a little after the client has its answer, so the count is polled
  // for up to ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (close_wait_on(port) > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // CLOSE-WAIT means the client has closed and the server has not; a socket that stays there is a
  // leaked descriptor.
  EXPECT_EQ(close_wait_on(port), 0);
  EXPECT_EQ(*panics.count, 0);
}

TEST(CallbackServerLimits, AnIdleConnectionIsClosed) {
  rb::Settings settings;
  // Short enough that the test sees the timeout quickly.
  settings.callback_idle_timeout = 200ms;
  const uint16_t port = free_port();
  auto server =
      rb::run_callback_server(port, rb::new_callback_secret(), async::make_queue<rb::OutboundGatewayMessage>(),
                              async::make_queue<rb::OpenClawResponseEvent>(), settings);
  ASSERT_TRUE(server) << server.error();
  // Half a request head, and then nothing: the server closes the connection, with no answer.
  EXPECT_EQ(raw_exchange(port, "POST /callback HTTP/1.1\r\nHost: 127.0.0.1", false), "");
  block_on(server->stop());
}

TEST(CallbackServerLimits, ThousandsOfIdleConnectionsLeaveALegitimateCallbackAnswered) {
  // A desktop session's usual descriptor limit; idle connections are never timed out here, so
  // only the connection limit can make room.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rb::Settings settings;
  // Far longer than the test runs, so a passing result cannot be due to idle connections timing
  // out.
  settings.callback_idle_timeout = 600s;
  const uint16_t port = free_port();
  const std::string secret = rb::new_callback_secret();
  auto backend = async::make_queue<rb::OutboundGatewayMessage>();
  auto server =
      rb::run_callback_server(port, secret, backend, async::make_queue<rb::OpenClawResponseEvent>(), settings);
  ASSERT_TRUE(server) << server.error();

  // Taken with the server already running, so its own descriptors are part of the baseline.
  const size_t descriptors_before = open_descriptors();
  // Another program opens 1,100 connections and sends nothing on them.
  int ready[2], hold[2];
  // Two pipes keep the processes in step: on `ready` the child reports that its connections are
  // open, and on `hold` it waits until the test closes its end.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  // A fork copies only the calling thread, and another thread may have held a lock at that moment.
  // The child therefore keeps to plain system calls and leaves by _exit, which runs no destructors
  // or exit handlers of the test program.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    // Static, so the child needs no heap and little stack for it. The descriptors are never
    // closed, which keeps the connections open until the child ends.
    static int fds[1100];
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int opened = 0;
    for (int& fd : fds) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      // connect succeeds once the kernel has queued the connection, so this count does not depend
      // on the server accepting it.
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ++opened;
    }
    const char done = opened == 1100 ? 'y' : 'n';
    (void)!::write(ready[1], &done, 1);
    // The read ends when the test closes `hold` or dies. That works only because the child closed
    // its own copy of the write end above.
    char c;
    (void)!::read(hold[0], &c, 1);  // until the test lets go
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  rlimit low = saved;
  // The minimum never raises a lower limit. Only the soft limit changes, so it can be put back
  // without privileges. The child was forked earlier and keeps the saved limit for its own
  // sockets.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  char done = 0;
  // Blocks until the child reports. If the child died first, the read returns 0 and the check
  // fails instead of hanging, because our copy of the write end is closed.
  EXPECT_EQ(::read(ready[0], &done, 1), 1);
  EXPECT_EQ(done, 'y') << "the other program opened all its connections";

  Answer a;
  {
    // The secret is named here because this test has no fixture to set g_authorization.
    std::vector<std::string> headers = {"Content-Type: application/json", "Authorization: " + rb::callback_authorization(secret)};
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/callback";
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kTwo.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
    // Twice the time request() allows, since the server may first have to make room among the idle
    // connections.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);  // never answered at all without the limit
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
  }
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"status":"ok"})");
  // The server's connections are descriptors of this process. Holding all 1,100 would exceed the
  // margin of 40, which also covers the two pipe ends still open here.
  EXPECT_LE(open_descriptors(), descriptors_before + 40) << "the server holds at most its limit of connections";

  ::close(hold[1]);
  // Waiting collects the child, so it does not remain as a zombie for the tests that follow.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // Stopped last, with the child gone and the descriptor limit restored.
  block_on(server->stop());
}
