// The Feishu channel: the saved credentials, the gateway entry and the credentials test.
#include "fixture.hpp"

namespace kestrimon::channels::test {
namespace {

// The cases save Feishu credentials, read them back and try them against a loopback fake,
// comparing files, results and log lines. A save writes feishu.json first and then puts an entry
// into .openclaw.json, so an unusable configuration fails the save but leaves the first file
// written. A connection test posts the pair to the fake's token endpoint and returns a success,
// message and bot_name object; only a body that cannot be read makes the call itself an error. The
// fake's answer has to be set before each call that depends on it.
constexpr const char* kSecret = "s3cr3t-app";
// Its first characters are spelled out again in expect_no_secrets, so the two have to change
// together.
constexpr const char* kTenantToken = "t-g1044ghJRUIJJ5ELQ6M7JXZ5GZ3DPSNWNAFAAFD";

class FeishuTest : public ChannelTest {
 protected:
  fs::path config() const { return data() / ".openclaw.json"; }
  fs::path file() const { return data() / "feishu.json"; }
  // Two levels of failure come back: an error means no verdict was reached, while a value with
  // "success" false is a verdict with its message.
  Result<json> test(const std::string& id = "cli_a1b2", const std::string& secret = kSecret) {
    return run(test_feishu_connection(settings, id, secret));
  }
  // Searches everything captured since the fixture was built. The short prefix is looked for as
  // well because a truncated log line could hold the start of the token, which the full search
  // would miss.
  void expect_no_secrets() {
    const std::string log = log_text();
    EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
    EXPECT_EQ(log.find(kTenantToken), std::string::npos) << log;
    EXPECT_EQ(log.find("t-g1044"), std::string::npos) << "no part of the token either";
  }
};

// The parameters are json so that nullptr becomes a JSON null, which is how a missing message or
// tenant is reported.
json result(bool success, json message, json bot_name) {
  return {{"success", success}, {"message", message}, {"bot_name", bot_name}};
}

TEST_F(FeishuTest, SavedCredentialsAreReadBackExactly) {
  EXPECT_EQ(get_feishu_config(), json(nullptr));
  ASSERT_EQ(run(save_feishu_config(" cli_a1b2 ", kSecret)), json(nullptr));
  EXPECT_EQ(read_file(file()), golden("feishu.json"));
  // Masking with perms::all drops the special bits, leaving exactly mode 0600 to compare: the file
  // holds the App Secret, so group and others get nothing.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The spaces around the id survive, so a save does not trim; "enabled" was not passed in and is
  // added by the save.
  EXPECT_EQ(get_feishu_config(), (json{{"appId", " cli_a1b2 "}, {"appSecret", kSecret}, {"enabled", true}}));
  EXPECT_EQ(read_file(config()), golden("feishu_openclaw_new.json"));
  EXPECT_TRUE(logged("info [Feishu] Config saved to: "));
  EXPECT_TRUE(logged("info [Feishu] OpenClaw config updated with feishu channel"));
  expect_no_secrets();

  // Each text breaks one rule: a missing member, "enabled" as text, a numeric id, a duplicate key,
  // a list instead of an object, and no JSON at all. All of them read like a file that was never
  // saved.
  for (const char* unreadable : {
           R"({"appId":"a","appSecret":"b"})",
           R"({"appId":"a","appSecret":"b","enabled":"true"})",
           R"({"appId":1,"appSecret":"b","enabled":true})",
           R"({"appId":"a","appId":"c","appSecret":"b","enabled":true})",
           R"(["a","b",true])",
           "not json",
       }) {
    write_file(file(), unreadable);
    EXPECT_EQ(get_feishu_config(), json(nullptr)) << unreadable;
  }
}

TEST_F(FeishuTest, SaveKeepsTheOtherSectionsAndReplacesOnlyTheFeishuEntry) {
  write_file(config(), R"({"channels":{"feishu":{"appId":"old","extra":1},"telegram":{"enabled":false}},"gateway":{"port":18889},"plugins":{"entries":{"openclaw-weixin":{"enabled":true}}}})");
  ASSERT_TRUE(run(save_feishu_config("cli_2", "sec2")));
  const json doc = json::parse(read_file(config()));
  EXPECT_EQ(doc["channels"]["telegram"], json::parse(R"({"enabled":false})"));
  EXPECT_EQ(doc["gateway"]["port"], 18889);
  EXPECT_EQ(doc["plugins"]["entries"]["openclaw-weixin"]["enabled"], true);
  // Comparing the whole object shows that the old entry is replaced, not merged: its "extra"
  // member is gone.
  EXPECT_EQ(doc["channels"]["feishu"], json::parse(R"({"appId":"cli_2","appSecret":"sec2","connectionMode":"websocket",
      "dmPolicy":"pairing","domain":"feishu","enabled":true,"groupPolicy":"allowlist","requireMention":true})"));

  // A null "channels" counts as absent and is replaced by an object, unlike the text value in the
  // next case, which is refused.
  write_file(config(), R"({"channels":null,"x":1})");
  ASSERT_TRUE(run(save_feishu_config("cli_3", "sec3")));
  EXPECT_EQ(json::parse(read_file(config()))["channels"]["feishu"]["appId"], "cli_3");
}

TEST_F(FeishuTest, UnusableConfigurationIsLeftAsItIs) {
  // A cut-off object, a list at the top, "channels" as text and bytes that are not UTF-8: the save
  // must refuse each rather than overwrite what it could not understand.
  for (const std::string& content : {std::string(R"({"gateway":{"port":18889},)"), std::string("[1,2]"),
                                    std::string(R"({"channels":"none"})"), std::string("\xff\xfe{}")}) {
    write_file(config(), content);
    // Removed in each round so that the existence check below proves this round's save wrote it.
    fs::remove(file());
    auto r = run(save_feishu_config("cli_a1b2", kSecret));
    ASSERT_FALSE(r) << content;
    EXPECT_EQ(r.error().rfind("Failed to read config: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(".openclaw.json"), std::string::npos) << r.error();
    EXPECT_EQ(read_file(config()), content);
    EXPECT_TRUE(fs::exists(file())) << "feishu.json is written first";
  }
  expect_no_secrets();
}

TEST_F(FeishuTest, TokenAnswersAreJudgedByStatusAndCode) {
  struct Case {
    const char* name;
    FakeHttpService::Answer answer;
    json expected;
  };
  const std::string ok = std::string(R"({"code":0,"msg":"ok","tenant_access_token":")") + kTenantToken +
                         R"(","expire":7200,"tenant_name":"Acme 公司"})";
  // The status is judged before the body, so code 0 with status 500 still fails. The code must be
  // a JSON integer within 64 signed bits, otherwise it counts as -1: 0.0, "0" and
  // 9223372036854775808 (one above the maximum) do, while -9223372036854775808 is the minimum and
  // is kept. Code 0 is a success even without a token, and a tenant name that is not text is
  // reported as null.
  const std::vector<Case> cases = {
      {"success with tenant", FakeHttpService::json_answer(ok), result(true, nullptr, "Acme 公司")},
      {"success without tenant", FakeHttpService::json_answer(R"({"code":0,"tenant_access_token":"x1"})"),
       result(true, nullptr, nullptr)},
      {"tenant not a text", FakeHttpService::json_answer(R"({"code":0,"tenant_name":5})"), result(true, nullptr, nullptr)},
      {"bad app id", FakeHttpService::json_answer(R"({"code":10003,"msg":"invalid param"})"),
       result(false, "Invalid App ID. Please check and try again.", nullptr)},
      {"bad secret", FakeHttpService::json_answer(R"({"code":10004,"msg":"x"})"),
       result(false, "Invalid App Secret. Please check and try again.", nullptr)},
      {"other code", FakeHttpService::json_answer(R"({"code":99991663,"msg":"app not enabled"})"),
       result(false, "Feishu API error (99991663): app not enabled", nullptr)},
      {"no code, no msg", FakeHttpService::json_answer(R"({"tenant_name":"x"})"),
       result(false, "Feishu API error (-1): Unknown error", nullptr)},
      {"code as float", FakeHttpService::json_answer(R"({"code":0.0,"msg":"m"})"),
       result(false, "Feishu API error (-1): m", nullptr)},
      {"code as text", FakeHttpService::json_answer(R"({"code":"0","msg":"m"})"),
       result(false, "Feishu API error (-1): m", nullptr)},
      {"code beyond 64 bits", FakeHttpService::json_answer(R"({"code":9223372036854775808,"msg":"m"})"),
       result(false, "Feishu API error (-1): m", nullptr)},
      {"negative code", FakeHttpService::json_answer(R"({"code":-9223372036854775808})"),
       result(false, "Feishu API error (-9223372036854775808): Unknown error", nullptr)},
      {"answer is a list", FakeHttpService::json_answer(R"([0])"), result(false, "Feishu API error (-1): Unknown error", nullptr)},
      {"status 500 with code 0", FakeHttpService::json_answer(R"({"code":0})", 500),
       result(false, "HTTP error: 500 Internal Server Error", nullptr)},
      {"HTML page", FakeHttpService::html_page(200, "Welcome"), result(false, "Invalid JSON response: parse error at line 1, column 1: syntax error while parsing value - invalid literal", nullptr)},
      {"HTML error page", FakeHttpService::html_page(502, "Bad Gateway"), result(false, "HTTP error: 502 Bad Gateway", nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feishu.answer_token(c.answer);
    EXPECT_EQ(test(), c.expected);
  }
  // The fake has collected the requests of all the rounds; they carry the same credentials, so
  // looking at the first is enough.
  const auto seen = feishu.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/open-apis/auth/v3/tenant_access_token/internal");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  // Compared as text, which also fixes the member order and the absence of white space.
  EXPECT_EQ(seen[0].body, std::string(R"({"app_id":"cli_a1b2","app_secret":")") + kSecret + R"("})");
  // These lines come from different rounds and are looked for anywhere in the log, in no order.
  // The address stops before the port because that belongs to the running fake.
  for (const char* line : {"info [Feishu] Testing connection for app_id: cli_a1b2",
                           "info [Feishu] Calling API: http://127.0.0.1:",
                           "info [Feishu] Response status: 200 OK", "info [Feishu] Response code: 0",
                           "info [Feishu] Validation success, tenant: Some(\"Acme 公司\")",
                           "info [Feishu] Validation success, tenant: None",
                           "warning [Feishu] Validation failed: Invalid App ID. Please check and try again.",
                           "info [Feishu] Response code: -1", "error [Feishu] JSON parse error: parse error at line 1, column 1: syntax error",
                           "info [Feishu] Raw response: {\"code\":0,\"msg\":\"ok\",\"tenant_access_token\":\"***\""})
    EXPECT_TRUE(logged(line)) << line;
  expect_no_secrets();
}

TEST_F(FeishuTest, RedirectsAreNotFollowedWithTheSecret) {
  // The redirect's target would answer with success, so following it would show both in the result
  // and in its request list.
  FakeFeishuService elsewhere;
  elsewhere.answer_token(FakeHttpService::json_answer(R"({"code":0})"));
  // 307 and 308 matter most: by HTTP's rules they repeat the POST with its body, which holds the
  // App Secret.
  for (int status : {301, 302, 307, 308}) {
    feishu.answer_token(FakeHttpService::redirect(status, elsewhere.base_url() + FakeFeishuService::kTokenPath));
    auto r = test();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["success"], false);
    EXPECT_EQ((*r)["message"].get<std::string>().rfind("HTTP error: " + std::to_string(status), 0), 0u) << *r;
  }
  EXPECT_TRUE(elsewhere.requests().empty()) << "the App Secret went to the redirect's target";
}

TEST_F(FeishuTest, TimeOutsAndUnreachableServiceAreToldApart) {
  // The delay of 3000 ms exceeds the fixture's limit of 1000 ms before any status arrives, so this
  // is a verdict: no connection.
  FakeHttpService::Answer slow_head = FakeHttpService::json_answer(R"({"code":0})");
  slow_head.head_delay = 3000ms;
  feishu.answer_token(slow_head);
  auto r = test();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["success"], false);
  EXPECT_EQ((*r)["message"].get<std::string>().rfind("Connection error: ", 0), 0u) << *r;
  EXPECT_TRUE(logged("error [Feishu] Connection error: "));

  // Here the status arrives in time and only the body is late, so the call itself fails instead of
  // giving a verdict.
  FakeHttpService::Answer slow_body = FakeHttpService::json_answer(R"({"code":0,"tenant_access_token":"x"})");
  slow_body.body_delay = 3000ms;
  feishu.answer_token(slow_body);
  r = test();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to read response: ", 0), 0u) << r.error();

  settings.feishu_base_url = "http://127.0.0.1:9";
  r = test();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["message"].get<std::string>().rfind("Connection error: ", 0), 0u) << *r;
  // Plain http is accepted for the loopback fakes but refused for any other host, as it would send
  // the App Secret unencrypted.
  settings.feishu_base_url = "http://open.feishu.example";
  r = test();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["message"].get<std::string>().rfind("Connection error: refusing insecure", 0), 0u) << *r;
  expect_no_secrets();
}

TEST_F(FeishuTest, AnAnswerOverTheSizeCapIsNotRead) {
  // 1 << 20 is 1048576, the cap itself, so adding the JSON text goes over it. Trailing spaces are
  // valid JSON, which leaves size as the only reason to fail.
  const std::string padding(1 << 20, ' ');
  feishu.answer_token(FakeHttpService::json_answer(R"({"code":0,"tenant_access_token":"x"})" + padding));
  auto r = test();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to read response: response body larger than 1048576 bytes");
  // Just under the cap it is read as usual.
  const std::string small = R"({"code":0,"tenant_access_token":"x"})";
  // Dropping as many spaces as the JSON text has characters makes the body exactly 1048576 bytes,
  // so a body equal to the cap is still accepted.
  feishu.answer_token(FakeHttpService::json_answer(small + padding.substr(small.size())));
  r = test();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["success"], true) << *r;
  expect_no_secrets();
}

TEST_F(FeishuTest, RawResponseIsMaskedBeforeItIsCut) {
  const std::string token = "t-0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // 990 characters plus the ten of "," and tenant_ reach the limit of 1000, so the cut falls
  // inside the member's name, before the token.
  const std::string pad(990, 'x');
  // A masked token is also replaced where it recurs in the body, and spacing and escaped quotes
  // around it are kept. The limit counts the masked text: in the last row 20 y and 27 characters
  // of masked member leave room for 953 z, whereas cutting first would leave fewer.
  const std::vector<Case> cases = {
      {"tenant token", R"({"code":0,"tenant_access_token":")" + token + R"("})",
       R"({"code":0,"tenant_access_token":"***"})"},
      {"every access token member, spaced", R"({"app_access_token" : ")" + token + R"(", "user_access_token":"u-1"})",
       R"({"app_access_token" : "***", "user_access_token":"***"})"},
      {"token echoed elsewhere", R"({"tenant_access_token":")" + token + R"(","note":"was )" + token + R"("})",
       R"({"tenant_access_token":"***","note":"was ***"})"},
      {"escaped inside a string", R"({"data":"{\"tenant_access_token\":\")" + token + R"(\"}"})",
       R"({"data":"{\"tenant_access_token\":\"***\"}"})"},
      {"the App Secret", R"({"echo":"secret-x"})", R"({"echo":"***"})"},
      {"cut straddling the token", pad + R"(","tenant_access_token":")" + token + R"("})",
       (pad + R"(","tenant_)").substr(0, 1000)},
      {"cut after the mask", std::string(20, 'y') + R"("tenant_access_token":")" + token + "\"" + std::string(2000, 'z'),
       (std::string(20, 'y') + R"("tenant_access_token":"***")" + std::string(2000, 'z')).substr(0, 1000)},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_feishu_body(c.body, "secret-x"), c.expected) << c.name;
  std::string chinese;
  // The limit counts characters, not bytes: each of these takes three bytes in UTF-8, so a cut at
  // 1000 bytes would split the 334th.
  for (int i = 0; i < 1500; ++i) chinese += "飞";
  std::string first;
  for (int i = 0; i < 1000; ++i) first += "飞";
  EXPECT_EQ(mask_feishu_body(chinese, ""), first);
  EXPECT_EQ(mask_feishu_body(std::string(1500, 'q'), ""), std::string(1000, 'q'));

  // Through the command: a 1500-character body is logged as its first 1000, without the token.
  const std::string body = R"({"code":0,"tenant_access_token":")" + std::string(kTenantToken) + R"(","pad":")" +
                           std::string(1500, 'p') + "\"}";
  feishu.answer_token(FakeHttpService::json_answer(body));
  ASSERT_EQ(test(), result(true, nullptr, nullptr));
  const std::string masked = R"({"code":0,"tenant_access_token":"***","pad":")";
  // The newline at the end proves that nothing follows the 1000th character; the mask's text
  // counts towards that length.
  EXPECT_TRUE(logged("info [Feishu] Raw response: " + masked + std::string(1000 - masked.size(), 'p') + "\n"));
  expect_no_secrets();
}

TEST(FeishuHelpers, CodeAndCharset) {
  EXPECT_EQ(feishu_code(json::parse(R"({"code":7})")), 7);
  EXPECT_EQ(feishu_code(json::parse(R"({"code":-7})")), -7);
  EXPECT_EQ(feishu_code(json::parse(R"({"code":9223372036854775807})")), INT64_MAX);
  // 1e3 is a whole number, but JSON parsing makes it a floating-point value, so it is not taken as
  // a code.
  EXPECT_EQ(feishu_code(json::parse(R"({"code":1e3})")), -1);
  EXPECT_EQ(feishu_code(json::parse(R"({"code":null})")), -1);
  // With the charset named, byte E9 is converted to the two UTF-8 bytes of é. Without one the body
  // is taken as UTF-8, where a lone E9 is invalid and becomes the replacement character.
  EXPECT_EQ(decode_body("caf\xe9", "application/json; charset=ISO-8859-1"), "caf\xc3\xa9");
  EXPECT_EQ(decode_body("caf\xe9", "application/json"), "caf\xef\xbf\xbd");
  EXPECT_EQ(decode_body("\xe9\xa3\x9e", "application/json; charset=\"utf-8\""), "\xe9\xa3\x9e");
}

}  // namespace
}  // namespace kestrimon::channels::test
