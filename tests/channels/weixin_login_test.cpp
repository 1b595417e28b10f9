// The WeChat bot login: the QR answer, the status polling and the QR picture.
#include <regex>

#include "core/base64.hpp"
#include "fixture.hpp"

namespace kestrimon::channels::test {
namespace {

// An empty string stands for both failures, a wrong prefix and base64 that does not decode, so a
// caller needs one non-empty check to know that it got a well-formed picture.
std::string decoded_svg(const std::string& data_uri) {
  const std::string prefix = "data:image/svg+xml;base64,";
  // rfind with position 0 can match only at the start, which makes it a prefix test that does not
  // search the whole text.
  if (data_uri.rfind(prefix, 0) != 0) return {};
  auto bytes = base64::decode(data_uri.substr(prefix.size()));
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

class WeixinLoginTest : public ChannelTest {};

// Every row serves one body and compares the result with that same body parsed. A row without a
// picture must therefore come back member for member, with no empty or null picture added.
TEST_F(WeixinLoginTest, QrAnswerGetsAPictureOnlyForRetZeroAndContent) {
  struct Case {
    const char* name;
    std::string body;
    bool image;
  };
  // The picture needs ret to be the integer 0 and the content to be a non-empty text. The values
  // 0.0 and "0" look like zero but do not count. In the second row "old" is no data URI, so
  // decoded_svg would return an empty string for it and the row passes only if the picture was
  // really replaced.
  const std::vector<Case> cases = {
      {"ret 0 and content", R"({"ret":0,"qrcode":"id-1","qrcode_img_content":"https://liteapp.weixin.qq.com/q/x?qrcode=id-1"})", true},
      {"service's own picture replaced", R"({"ret":0,"qrcode_img_content":"abc","qrcode_img_base64":"old"})", true},
      {"ret 1", R"({"ret":1,"qrcode_img_content":"abc","msg":"busy"})", false},
      {"ret 0.0", R"({"ret":0.0,"qrcode_img_content":"abc"})", false},
      {"ret text", R"({"ret":"0","qrcode_img_content":"abc"})", false},
      {"ret missing", R"({"qrcode_img_content":"abc"})", false},
      {"content empty", R"({"ret":0,"qrcode_img_content":""})", false},
      {"content not text", R"({"ret":0,"qrcode_img_content":7})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ilink.answer_qrcode(FakeHttpService::json_answer(c.body));
    auto r = run(get_weixin_qrcode(settings));
    ASSERT_TRUE(r) << r.error();
    json expected = json::parse(c.body);
    if (c.image) {
      // Checked with ASSERT first, because turning a JSON value that is not a string into
      // std::string would throw in the next line.
      ASSERT_TRUE((*r)["qrcode_img_base64"].is_string());
      EXPECT_FALSE(decoded_svg((*r)["qrcode_img_base64"]).empty());
      // The picture is taken out of both sides before the comparison. Here the erase matters for
      // the row that already carried one; for the other it does nothing.
      expected.erase("qrcode_img_base64");
      json rest = *r;
      rest.erase("qrcode_img_base64");
      EXPECT_EQ(rest, expected) << "the service's other members pass unchanged";
    } else {
      EXPECT_EQ(*r, expected);
    }
  }
  // The fake service has recorded the requests of the whole loop; the first one stands for them.
  // The ASSERT keeps seen[0] from indexing an empty list.
  const auto seen = ilink.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/ilink/bot/get_bot_qrcode?bot_type=3");
  EXPECT_TRUE(logged("info [Weixin] get_weixin_qrcode response: status=200 OK"));
  EXPECT_TRUE(logged("info [Weixin] 二维码图片已生成并转为 base64"));
}

// The array wraps an object that would earn a picture on its own, so this shows that the members
// are looked up in the top-level object and not inside a list. The second answer has an error
// status but valid JSON, and it still counts as a success.
TEST_F(WeixinLoginTest, NonObjectAnswersComeBackUnchanged) {
  ilink.answer_qrcode(FakeHttpService::json_answer(R"([{"ret":0,"qrcode_img_content":"abc"}])"));
  EXPECT_EQ(run(get_weixin_qrcode(settings)), json::parse(R"([{"ret":0,"qrcode_img_content":"abc"}])"));
  ilink.answer_qrcode(FakeHttpService::json_answer(R"({"ret":5,"msg":"down"})", 503));
  EXPECT_EQ(run(get_weixin_qrcode(settings)), json::parse(R"({"ret":5,"msg":"down"})")) << "the status is not examined";
  EXPECT_TRUE(logged("status=503 Service Unavailable"));
}

// The module size is the smallest whole number of pixels that brings the symbol and its two
// 4-module margins to at least 200. For 25 modules that is 33 across: 6 pixels give 198, so 7 are
// used and the side is 231.
TEST_F(WeixinLoginTest, PictureIsAnSvgWithQuietZoneAndTheSizeRule) {
  // Version 2 at level M (25 modules): 7-pixel modules, 231 pixels.
  int n = 0;
  // The second argument receives the number of modules per side without the quiet zone; it may be
  // left out, as the last call of this test does.
  auto svg = qr_svg_document("https://wx.qq.com/q/abc", &n);
  ASSERT_TRUE(svg) << svg.error();
  EXPECT_EQ(n, 25);
  EXPECT_NE(svg->find(R"(xmlns="http://www.w3.org/2000/svg")"), std::string::npos);
  EXPECT_NE(svg->find(R"(width="231" height="231" viewBox="0 0 231 231" shape-rendering="crispEdges")"),
            std::string::npos);
  EXPECT_NE(svg->find(R"(<rect x="0" y="0" width="231" height="231" fill="#ffffff"/>)"), std::string::npos);
  EXPECT_NE(svg->find(R"(<path fill="#000000" d="M)"), std::string::npos);
  EXPECT_EQ(svg->rfind("<?xml", 0), 0u);
  // Every dark square lies inside the 4-module quiet zone and on the 7-pixel grid.
  const std::regex square(R"(M(\d+) (\d+)h7v7h-7z)");
  size_t squares = 0;
  // The first module starts at 4 * 7 = 28 and the last one must start before 28 + 175 = 203. As 28
  // is itself a multiple of 7, the remainder test is enough to check the grid.
  for (std::sregex_iterator it(svg->begin(), svg->end(), square), end; it != end; ++it, ++squares) {
    const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]);
    EXPECT_TRUE(x >= 28 && x < 28 + 25 * 7 && x % 7 == 0) << x;
    EXPECT_TRUE(y >= 28 && y < 28 + 25 * 7 && y % 7 == 0) << y;
  }
  // Without a lower bound the loop would pass when the expression matched nothing, for example
  // after a change in how the squares are written.
  EXPECT_GT(squares, 100u);
  // The data URI must hold exactly the bytes of the document, so both functions have to give the
  // same output for the same content.
  EXPECT_EQ(render_qr_svg("https://wx.qq.com/q/abc").value(),
            "data:image/svg+xml;base64," + base64::encode(base64::bytes_of(*svg)));

  // Version 40 (177 modules): 2-pixel modules, 370 pixels; level M holds 2331 bytes at most.
  auto largest = qr_svg_document(std::string(2331, 'a'), &n);
  ASSERT_TRUE(largest) << largest.error();
  // With the margins this is 185 modules across: one pixel each would stay below 200, two give
  // 370.
  EXPECT_EQ(n, 177);
  EXPECT_NE(largest->find(R"(width="370")"), std::string::npos);

  // A tiny symbol still draws at least 200 pixels.
  ASSERT_TRUE(qr_svg_document("1", &n));
  // 21 modules and the margins make 29; 6 pixels give 174, so 7 are used and the side is 203.
  EXPECT_EQ(n, 21);
  EXPECT_NE(qr_svg_document("1")->find(R"(width="203")"), std::string::npos);
}

// 2332 bytes is one more than the largest symbol holds at level M. The direct call reports an
// error, but the login request must survive it: the answer arrives without a picture and the log
// gets a warning.
TEST_F(WeixinLoginTest, TooLongContentAnswersWithoutPicture) {
  auto too_long = render_qr_svg(std::string(2332, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().rfind("生成二维码失败: ", 0), 0u) << too_long.error();

  const json body = {{"ret", 0}, {"qrcode", "id"}, {"qrcode_img_content", std::string(3000, 'a')}};
  ilink.answer_qrcode(FakeHttpService::json_answer(body.dump()));
  EXPECT_EQ(run(get_weixin_qrcode(settings)), body);
  // Two messages follow each other here: the warning's own text and then the error that
  // render_qr_svg returned.
  EXPECT_TRUE(logged("warning [Weixin] 生成二维码图片失败: 生成二维码失败: "));
}

// The page needs the token to save the account, so the answer must contain it, while the log line
// shows the same body with that one member removed.
TEST_F(WeixinLoginTest, StatusAnswersReachThePageAndTheTokenNeverTheLog) {
  const std::string token = "bot-secret-token-value";
  const json confirmed = {{"ret", 0},
                          {"status", "confirmed"},
                          {"baseurl", "https://ilinkai.weixin.qq.com"},
                          {"bot_token", token},
                          {"ilink_bot_id", "b0t@im.bot"},
                          {"ilink_user_id", "u1@im.wechat"}};
  ilink.answer_status(FakeHttpService::json_answer(confirmed.dump()));
  EXPECT_EQ(run(get_weixin_qrcode_status(settings, "id-1")), confirmed);
  json shown = confirmed;
  shown.erase("bot_token");
  EXPECT_TRUE(logged("info [Weixin] get_weixin_qrcode_status response: status=200 OK, body=" + shown.dump()));
  // The search covers the whole log text, so a raw body written by another line would fail here
  // too.
  EXPECT_EQ(log_text().find(token), std::string::npos);

  // A negative ret is handed on like the other states and is not turned into an error; telling
  // them apart is left to the receiver of the answer.
  for (const std::string body : {R"({"ret":0,"status":"wait"})", R"({"ret":0,"status":"scaned"})",
                                 R"({"ret":0,"status":"expired"})", R"({"ret":-1,"msg":"bad qrcode"})"}) {
    ilink.answer_status(FakeHttpService::json_answer(body));
    EXPECT_EQ(run(get_weixin_qrcode_status(settings, "id-1")), json::parse(body));
  }
}

// Unescaped, & and = would start another parameter and # would cut the query off. A plus sign must
// become %2B because many servers read it as a space, and ü travels as its two UTF-8 bytes, C3 BC.
TEST_F(WeixinLoginTest, QrcodeIdTravelsAsOneQueryValue) {
  ilink.answer_status(FakeHttpService::json_answer(R"({"ret":0,"status":"wait"})"));
  ASSERT_TRUE(run(get_weixin_qrcode_status(settings, "a&b=c#d e/ü+")));
  const auto seen = ilink.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/ilink/bot/get_qrcode_status");
  EXPECT_EQ(seen[0].query, "qrcode=a%26b%3Dc%23d%20e%2F%C3%BC%2B");
}

// The error prefix tells where a request broke: one text for a failure before the response head
// arrived, another for a body that could not be read or parsed. Both calls have to follow the same
// rule.
TEST_F(WeixinLoginTest, FailuresBeforeAndAfterTheHeadAreToldApart) {
  struct Case {
    const char* name;
    FakeHttpService::Answer answer;
    const char* prefix;
  };
  FakeHttpService::Answer slow_body = FakeHttpService::json_answer(R"({"ret":0})");
  slow_body.body_delay = 3000ms;
  FakeHttpService::Answer slow_head = FakeHttpService::json_answer(R"({"ret":0})");
  slow_head.head_delay = 3000ms;
  // In the size row the 1 << 20 letters alone fill the cap of 1048576 bytes, so the JSON around
  // them pushes the body over it. The two delayed answers work as long as their 3000 ms exceed the
  // time-out in the settings.
  const std::vector<Case> cases = {
      {"HTML error page", FakeHttpService::html_page(502, "502 Bad Gateway"), "解析响应失败: "},
      {"empty body", FakeHttpService::json_answer(""), "解析响应失败: "},
      {"nested too deep", FakeHttpService::json_answer(std::string(100000, '[') + std::string(100000, ']')),
       "解析响应失败: JSON nested deeper than 128 levels"},
      {"body held past the time-out", slow_body, "解析响应失败: "},
      {"answer over the size cap", FakeHttpService::json_answer(R"({"ret":0,"x":")" + std::string(1 << 20, 'a') + R"("})"),
       "解析响应失败: response body larger than 1048576 bytes"},
      {"no head within the time-out", slow_head, "请求微信接口失败: "},
      {"redirect to plain http elsewhere", FakeHttpService::redirect(302, "http://127.0.0.1:9/ilink"), "请求微信接口失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ilink.answer_qrcode(c.answer);
    ilink.answer_status(c.answer);
    const auto started = std::chrono::steady_clock::now();
    // Both requests run while this list is built, before the first pass of the loop, which is why
    // the clock is started above it.
    for (auto r : {run(get_weixin_qrcode(settings)), run(get_weixin_qrcode_status(settings, "id"))}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
      EXPECT_EQ(r.error().find("<html>"), std::string::npos) << "no content of the answer in the error";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
  // Checked after all rows, so it also covers the answers whose head had arrived with a status.
  EXPECT_FALSE(logged("get_weixin_qrcode response")) << "no status line without a parsed answer";
}

TEST_F(WeixinLoginTest, UnreachableOrInsecureServiceFailsTheRequest) {
  settings.weixin_base_url = "http://127.0.0.1:9";  // nothing listens on the discard port
  auto r = run(get_weixin_qrcode(settings));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("请求微信接口失败: ", 0), 0u) << r.error();

  settings.weixin_base_url = "http://ilink.example.com";
  r = run(get_weixin_qrcode_status(settings, "x"));
  ASSERT_FALSE(r);
  // The longer prefix separates a refusal of plain http to a remote host from an ordinary
  // connection failure, which would begin with the same words.
  EXPECT_EQ(r.error().rfind("请求微信接口失败: refusing insecure", 0), 0u) << r.error();
}

}  // namespace
}  // namespace kestrimon::channels::test
