/*
 * Pins the exact text of what is sent to the gateway and the tolerance shown to what comes back.
 * Outgoing frames are compared as whole strings, so member order and empty values count. The
 * device proof is built in two stages, a payload joined with bars and then a signature over it,
 * and both are compared with fixed answers. Replies are read strictly where a type is wrong but
 * leniently where an optional member is absent. The last tests cover small text helpers: message
 * text, session keys, approval errors and hiding credentials.
 */
#include "gateway_protocol/frames.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/json_file.hpp"

using namespace kestrimon;
using namespace kestrimon::gateway_protocol;

namespace {
// Only for literals known to be valid JSON, because the result is used without a check.
json parsed(const std::string& text) { return *files::parse_json(text); }

// Seed, time and nonce are fixed, so the token alone decides the signature and it can be compared
// with a constant. The device id is derived from the key, as the stored identity does it.
std::string sign_known(const std::string& token) {
  auto seed = base64::decode_url("nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A");
  auto key = crypto::SigningKey::from_seed(*seed);
  const std::string device_id = crypto::hex_lower(crypto::sha256(key->public_key()));
  return base64::encode_url(key->sign(build_device_auth_payload(device_id, kClientId, kClientMode, kRole, kScopes,
                                                                1700000000000ull, token, "nonce-1")));
}
}  // namespace

TEST(Frames, RequestEnvelopeInDeclaredOrderParamsSorted) {
  // Set in reverse order on purpose: message must still come before sessionKey in the output.
  json params;
  params["sessionKey"] = "agent:main:main";
  params["message"] = "你好";
  EXPECT_EQ(write_request("a", "chat.send", params),
            R"({"type":"req","id":"a","method":"chat.send","params":{"message":"你好","sessionKey":"agent:main:main"}})");
  // An event without a payload is written with an explicit null; the member is not left out.
  EXPECT_EQ(write_event({"tick", std::nullopt}), R"({"type":"event","event":"tick","payload":null})");
}

TEST(Frames, ConnectRequestGoldenWithAndWithoutProof) {
  // Here the outer members are sorted by name too, unlike in write_request, where type comes
  // first. Without a proof the device member is absent altogether.
  EXPECT_EQ(write_connect_request("c1", "tok", std::nullopt),
            R"({"id":"c1","method":"connect","params":{"auth":{"token":"tok"},"caps":["chat","history","abort"],)"
            R"("client":{"id":"openclaw-macos","mode":"ui","platform":"macos","version":"1.0.0"},"maxProtocol":3,)"
            R"("minProtocol":1,"scopes":["operator.write","operator.admin"]},"type":"req"})");
  // The values are given by position: id, nonce, public key, signature and time of signing. The
  // empty token in this case is still written as an empty string.
  ConnectDeviceAuth device{"dev", "n", "pk", "sig", 1700000000000ull};
  EXPECT_EQ(write_connect_request("c1", "", device),
            R"({"id":"c1","method":"connect","params":{"auth":{"token":""},"caps":["chat","history","abort"],)"
            R"("client":{"id":"openclaw-macos","mode":"ui","platform":"macos","version":"1.0.0"},)"
            R"("device":{"id":"dev","nonce":"n","publicKey":"pk","signature":"sig","signedAt":1700000000000},)"
            R"("maxProtocol":3,"minProtocol":1,"scopes":["operator.write","operator.admin"]},"type":"req"})");
}

TEST(Frames, DeviceProofKnownAnswers) {
  // Scopes are joined with commas inside one field. An empty token keeps its place, which gives
  // the two bars between 5 and n.
  EXPECT_EQ(build_device_auth_payload("d", kClientId, kClientMode, kRole, kScopes, 5, "", "n"),
            "v2|d|openclaw-macos|ui|operator|operator.write,operator.admin|5||n");
  EXPECT_EQ(sign_known("tok"), "7NaViKyjKehj3mU11j9HzXVPjjPygynrers2NYV0N20JN7D-etFIE1s17GFs47CrMMnsXe8r8MMRwixDuyVWCA");
  // An empty token is signed like any other value and gives its own signature.
  EXPECT_EQ(sign_known(""), "NCnxY7auC-jsRLJE6lK4NPBKChVoxazv5p6UpT3_o9rmkO-kJ6GyBSISZeewAqwpvUwPnOvgRjAYDRBUGgUaAA");
  // The node form adds platform and device family, trimmed and in lower case.
  EXPECT_EQ(build_device_auth_payload_v3("d", "node-host", "node", "node", {}, 5, "t", "n", " Win32 ", "Worker-Node "),
            "v3|d|node-host|node|node||5|t|n|win32|worker-node");
}

TEST(Frames, ReadingReplies) {
  struct Case {
    const char* text;
    bool readable;
    bool has_payload;
    bool has_error;
  };
  // An error of null reads as no error, but an error object needs both code and message. The text
  // "true" is not accepted for ok, and a reply without an id is unreadable because it could not be
  // matched to a request.
  const Case cases[] = {
      {R"({"type":"res","id":"a","ok":true})", true, false, false},
      {R"({"type":"res","id":"a","ok":false,"error":null})", true, false, false},
      {R"({"type":"res","id":"a","ok":true,"payload":{"x":1}})", true, true, false},
      {R"({"type":"res","id":"a","ok":false,"error":{"code":"X","message":"m","details":{}}})", true, false, true},
      {R"({"type":"res","id":"a","ok":"true"})", false, false, false},
      {R"({"type":"res","id":"a","ok":false,"error":{"code":"X"}})", false, false, false},
      {R"({"type":"res","id":"a","ok":false,"error":"boom"})", false, false, false},
      {R"({"type":"res","ok":true})", false, false, false},
  };
  for (const auto& c : cases) {
    auto r = read_response(parsed(c.text));
    EXPECT_EQ(r.has_value(), c.readable) << c.text;
    // An unreadable reply has no members to compare.
    if (!r) continue;
    EXPECT_EQ(r->payload.has_value(), c.has_payload) << c.text;
    EXPECT_EQ(r->error.has_value(), c.has_error) << c.text;
  }
  auto e = read_event(parsed(R"({"type":"event","event":"tick"})"));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->payload);
  // The payload may be missing, but the event's name may not.
  EXPECT_FALSE(read_event(parsed(R"({"type":"event"})")));
  EXPECT_TRUE(read_config_snapshot(parsed("{}")));
  // An empty snapshot is readable, while a hash that is present must have the right type.
  EXPECT_FALSE(read_config_snapshot(parsed(R"({"hash":1})")));
}

TEST(Frames, MessageContentText) {
  // A plain string is trimmed, and counts as no text if nothing is left. The parts of a list are
  // joined as they are: "a" and " b" give "a b", and the image part adds nothing. Bare strings in
  // a list are not parts, so they give no text.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"("  word  ")", "word"},
      {R"("   ")", std::nullopt},
      {R"([{"text":"a"},{"type":"image"},{"text":" b"}])", "a b"},
      {R"([{"text":"  word  "}])", "  word  "},
      {R"(["a","b"])", std::nullopt},
      {"42", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(message_content_text(parsed(text)), want) << text;
  EXPECT_EQ(message_content_text(std::nullopt), std::nullopt);
}

TEST(Frames, SessionKeysApprovalErrorsAndRedaction) {
  EXPECT_EQ(session_key_or_default(std::nullopt), "agent:main:main");
  EXPECT_EQ(session_key_or_default(""), "agent:main:main");
  // The ideographic space U+3000 counts as blank too, so this key falls back to the default.
  EXPECT_EQ(session_key_or_default(" \u3000"), "agent:main:main");
  EXPECT_EQ(session_key_or_default("  k  "), "k");
  EXPECT_TRUE(is_approval_not_found_error("Unknown Or Expired Approval Id"));
  // Case is ignored and text may follow the phrase, but the shortened phrase below is not enough.
  EXPECT_TRUE(is_approval_not_found_error("APPROVAL EXPIRED OR NOT FOUND: x"));
  EXPECT_FALSE(is_approval_not_found_error("unknown approval"));
  // Places secrets at three depths: in a nested object, in an object inside a list, and at the top
  // level.
  json hello = {{"auth", {{"deviceToken", "s1"}, {"scopes", {"a"}}}}, {"list", {{{"token", "s2"}}}}, {"password", "p"}};
  const std::string shown = redact_credentials(hello).dump();
  // The password is searched with its quotes, because a bare p also occurs in the member names
  // scopes and password.
  for (const char* secret : {"s1", "s2", "\"p\""}) EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
  // Members that are not secret must survive, or hiding everything would pass.
  EXPECT_NE(shown.find("scopes"), std::string::npos);
}
