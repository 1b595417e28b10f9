#include "host/bridge_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrimon::host {
namespace {

TEST(BridgeMessage, MendsLoneSurrogatesAndBrokenUtf8Only) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":"\ud83d\ude00"})", R"({"a":"\ud83d\ude00"})"},      // a whole pair stays
      {R"({"a":"x\ud83d"})", R"({"a":"x\ufffd"})"},                // high half at the end
      {R"({"a":"\ud83dy"})", R"({"a":"\ufffdy"})"},                // high half before text
      {R"({"a":"\ude00x"})", R"({"a":"\ufffdx"})"},                // low half alone
      {R"({"a":"\ud83d\ud83d\ude00"})", R"({"a":"\ufffd\ud83d\ude00"})"},
      {R"({"a":"\\ud83d"})", R"({"a":"\\ud83d"})"},                // an escaped backslash, not an escape
      {R"({"\ud800":1})", R"({"\ufffd":1})"},                      // keys too
      {"{\"a\":\"\xF0\x9F\x98\x80\"}", "{\"a\":\"\xF0\x9F\x98\x80\"}"},  // raw UTF-8 stays
      {"{\"a\":\"\xED\xA0\xBD\"}", "{\"a\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"},  // CESU half
      {"{\"a\":\"\xE4\xB8\"}", "{\"a\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}"},  // cut sequence
      {R"({"a":"\u00e9\n"})", R"({"a":"\u00e9\n"})"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(mend_json_text(in), out) << in;
    EXPECT_TRUE(json::accept(mend_json_text(in))) << in;
  }
}

TEST(BridgeMessage, AnswersEveryCallWithAReadableId) {
  // A page text cut in the middle of an emoji: the command still gets its arguments.
  auto cut = read_bridge_message(R"({"id":7,"cmd":"send_to_openclaw","args":{"message":"hi \ud83d"}})");
  ASSERT_EQ(cut.id, 7);
  ASSERT_TRUE(cut.body);
  EXPECT_EQ((*cut.body)["args"]["message"], "hi \xEF\xBF\xBD");

  std::string deep = R"({"id":12,"cmd":"x","args":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::tuple<std::string, std::optional<int64_t>, bool> cases[] = {
      {R"({"id":3,"cmd":"a","args":{}})", 3, true},
      {deep, 12, false},                                // too deep: answered with an error
      {R"({"id":4,"cmd":"a","args":{"x":})", 4, false},  // broken JSON after the id
      {R"({ "id" : 5 , "args": [})", 5, false},
      {R"({"cmd":"a","id":6})", 6, true},                // parsed whole: the id may stand anywhere
      {R"({"cmd":"a","id":6,)", std::nullopt, false},    // unreadable and the id not first
      {R"({"id":"6","cmd":"a"})", std::nullopt, false},  // an id that is not a number
      {R"({"id":1.5,"cmd":"a"})", std::nullopt, false},
      {R"({"id":12345678901234567890,"x":[)", std::nullopt, false},
      {"not json", std::nullopt, false},
      {"", std::nullopt, false},
      {R"([1,2])", std::nullopt, false},
      {std::string("{\"id\":8,\"cmd\":\"a\"}\0\xEF\x67junk", 23), 8, true},  // the reader ends at a NUL byte
  };
  for (const auto& [text, id, readable] : cases) {
    auto m = read_bridge_message(text);
    EXPECT_EQ(m.id, id) << text.substr(0, 60);
    EXPECT_EQ(m.body.has_value(), readable) << text.substr(0, 60);
  }
}

TEST(BridgeMessage, CountsDepthOutsideStrings) {
  EXPECT_EQ(json_depth(R"({"a":[1,{"b":"[[[["}]})"), 3);
  EXPECT_EQ(json_depth(R"({"a":"\"[[["})"), 1);
  EXPECT_EQ(json_depth("1"), 0);
}

}  // namespace
}  // namespace kestrimon::host
