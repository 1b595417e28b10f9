#include "core/url.hpp"

#include <gtest/gtest.h>

#include "core/http_client.hpp"

using namespace kestrimon;

namespace {

// An address in one line: "before-query | host | :port | ?query | #fragment", or the error.
std::string shown(const Result<url::Address>& a) {
  if (!a) return "error: " + a.error();
  return a->before_query() + " | " + a->host + " | " + (a->port ? ":" + *a->port : "-") + " | " +
         (a->query ? "?" + *a->query : "-") + " | " + (a->fragment ? "#" + *a->fragment : "-");
}

}  // namespace

TEST(Url, WebAddressesAsABrowserReadsThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:18889", "http://127.0.0.1:18889/ | 127.0.0.1 | :18889 | - | -"},
      {"HTTP://LocalHost:18889/#Token=keep", "http://LocalHost:18889/ | localhost | :18889 | - | #Token=keep"},
      {"http://[::1]:18889/?q=%E4%B8%AD%20x#token=old&a=1",
       "http://[::1]:18889/ | [::1] | :18889 | ?q=%E4%B8%AD%20x | #token=old&a=1"},
      {"https://example.com/console?token=old&x=1#top", "https://example.com/console | example.com | - | ?token=old&x=1 | #top"},
      // User info is no host, and only the last "@" ends it.
      {"http://127.0.0.1:18889@example.com/", "http://127.0.0.1:18889@example.com/ | example.com | - | - | -"},
      {"http://a@127.0.0.1@example.com/", "http://a%40127.0.0.1@example.com/ | example.com | - | - | -"},
      {"http://127.0.0.1.example.com:18889/", "http://127.0.0.1.example.com:18889/ | 127.0.0.1.example.com | :18889 | - | -"},
      // Slashes and backslashes after a web scheme open the authority; a backslash is a slash.
      {"http://example.com\\@127.0.0.1/", "http://example.com/@127.0.0.1/ | example.com | - | - | -"},
      {"http:\\\\example.com\\a\\b?c\\d", "http://example.com/a/b | example.com | - | ?c%5Cd | -"},
      {"http:example.com", "http://example.com/ | example.com | - | - | -"},
      {"ws:///127.0.0.1:1/g", "ws://127.0.0.1:1/g | 127.0.0.1 | :1 | - | -"},
      // What an address may not hold is escaped; a "%" that starts no escape too.
      {"https://example.com/a b?q=1 2&r=%zz#f g#h", "https://example.com/a%20b | example.com | - | ?q=1%202&r=%25zz | #f%20g%23h"},
      {"https://example.com/\xE4\xB8\xAD", "https://example.com/%E4%B8%AD | example.com | - | - | -"},
      // Other schemes keep their path as it is.
      {"mailto:x@127.0.0.1", "mailto:x@127.0.0.1 |  | - | - | -"},
      {"ftp://127.0.0.1:18889/", "ftp://127.0.0.1:18889/ | 127.0.0.1 | :18889 | - | -"},
      // Errors.
      {"console/page", "error: relative URL without a base"},
      {"1http://x/", "error: relative URL without a base"},
      {"", "error: relative URL without a base"},
      {"http://:80/", "error: empty host"},
      {"http:///", "error: empty host"},
      {"http://h:99999/", "error: invalid port number"},
      {"http://h:8a/", "error: invalid port number"},
      {"http://a b/", "error: invalid domain character"},
      {"http://a<b/", "error: invalid domain character"},
      {"http://a%41b/", "error: invalid domain character"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(shown(url::parse_web(text)), want) << text;
}

TEST(Url, StrictParseTakesOnlyWellFormedAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"ws://127.0.0.1:18889", "ws://127.0.0.1:18889 | 127.0.0.1 | :18889 | - | -"},
      {"WSS://B.Example/gateway/ws/connect?user_id=7&token=a%20b#x",
       "wss://B.Example/gateway/ws/connect | b.example | - | ?user_id=7&token=a%20b | #x"},
      {"ws://h:/x", "ws://h:/x | h | : | - | -"},
      {"ws://[::1]:80/g", "ws://[::1]:80/g | [::1] | :80 | - | -"},
      // A name that starts with a dotted quad is that name, not the address.
      {"ws://127.0.0.1.evil.example/g", "ws://127.0.0.1.evil.example/g | 127.0.0.1.evil.example | - | - | -"},
      {"ws://u@127.0.0.1.Evil.example:1/g?q", "ws://u@127.0.0.1.Evil.example:1/g | 127.0.0.1.evil.example | :1 | ?q | -"},
      {"http://1.2.3.4.5/", "http://1.2.3.4.5/ | 1.2.3.4.5 | - | - | -"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(shown(url::parse(text)), want) << text;
  for (const char* bad : {"ws://h/a b", "ws://h:8a/", "ws://127.0.0.1:8a/", "127.0.0.1:18889", "ws://a@b@c/", "http://example.com\\@127.0.0.1/", ""})
    EXPECT_FALSE(url::parse(bad)) << bad;
  EXPECT_EQ(url::parse("ws://h:99999/")->port_number(), std::nullopt);
  EXPECT_EQ(url::parse("ws://h:65535/")->port_number(), 65535);
}

TEST(Url, LoopbackIsLocalhost127Slash8AndIpv6One) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "127.255.255.255", "[::1]",
                           "[0:0:0:0:0:0:0:1]"})
    EXPECT_TRUE(url::is_loopback_host(host)) << host;
  for (const char* host : {"", "128.0.0.1", "126.255.255.255", "10.0.0.1", "127.0.0.1.evil.example", "localhost.evil",
                           "127.1", "127.000.0.1", "::1", "[::2]", "[::ffff:127.0.0.1]", "[::1"})
    EXPECT_FALSE(url::is_loopback_host(host)) << host;
}

// Plain http goes to this machine only, by the same rule as every other check of an address.
TEST(Url, PlainHttpOnlyToLoopback) {
  struct Case {
    const char* url;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{{"http://127.0.0.2:9/x", false},
                                         {"http://localhost:9/x", false},
                                         {"http://[::1]:9/x", false},
                                         {"http://10.0.0.1:9/x", true},
                                         {"http://127.0.0.1.evil.example:9/x", true},
                                         {"http://127.0.0.1@evil.example:9/x", true},
                                         {"ftp://127.0.0.1:9/x", true},
                                         {"https://", true},
                                         {"127.0.0.1:9", true}}) {
    http::Request request;
    request.url = c.url;
    request.timeout = std::chrono::milliseconds(20000);
    const auto exchange = http::perform_exchange(request);
    const std::string error = exchange.error.value_or("");
    EXPECT_EQ(error.starts_with("refusing insecure or invalid URL: "), c.refused) << c.url << ": " << error;
  }
}

TEST(Url, PercentEncodingBothWays) {
  EXPECT_EQ(url::percent_encode("a b/+=\xC3\xA9"), "a%20b%2F%2B%3D%C3%A9");
  EXPECT_EQ(url::percent_encode("abc-._~Z9"), "abc-._~Z9");
  EXPECT_EQ(url::percent_encode(""), "");
  const std::pair<const char*, std::optional<std::string>> decoded[] = {
      {"%2Fhome%2Fu%2Fa%20b.png", "/home/u/a b.png"},
      {"%E5%9B%BE", "\xE5\x9B\xBE"},
      {"a+b", "a+b"},  // a plus is no space here
      {"%2f%2F", "//"},
      {"", ""},
      {"%00", std::string(1, '\0')},
      {"%2", std::nullopt},
      {"%", std::nullopt},
      {"%zz", std::nullopt},
      {"a%2", std::nullopt},
  };
  for (const auto& [text, want] : decoded) EXPECT_EQ(url::percent_decode(text), want) << text;
}

TEST(Url, FormEncodedTexts) {
  const std::pair<const char*, const char*> encoded[] = {
      {"T +", "T+%2B"}, {"\xE4\xB8\xAD x", "%E4%B8%AD+x"}, {"*-._~", "*-._%7E"}, {"a&b=c", "a%26b%3Dc"}, {"", ""}};
  for (const auto& [text, want] : encoded) EXPECT_EQ(url::form_encode(text), want) << text;
  const std::pair<const char*, const char*> decoded[] = {
      {"a+b%20c", "a b c"}, {"100%", "100%"}, {"%zz", "%zz"}, {"%4", "%4"}, {"%E4%B8%AD", "\xE4\xB8\xAD"},
      {"%FF", "\xEF\xBF\xBD"}, {"%2B", "+"}};
  for (const auto& [text, want] : decoded) EXPECT_EQ(url::form_decode(text), want) << text;

  using Pairs = url::Pairs;
  EXPECT_EQ(url::form_pairs("token=old&x=1&&y&Token=2"), (Pairs{{"token", "old"}, {"x", "1"}, {"y", ""}, {"Token", "2"}}));
  EXPECT_EQ(url::form_pairs("=v&a=b=c&q=%E4%B8%AD+x"), (Pairs{{"", "v"}, {"a", "b=c"}, {"q", "\xE4\xB8\xAD x"}}));
  EXPECT_EQ(url::form_pairs(""), Pairs{});
  EXPECT_EQ(url::form_pairs("&&"), Pairs{});
  EXPECT_EQ(url::form_query({{"a b", "c&d"}, {"token", "T +"}}), "a+b=c%26d&token=T+%2B");
  EXPECT_EQ(url::form_query({}), "");
  EXPECT_EQ(url::query_pieces("a=1&&b&"), (std::vector<std::string_view>{"a=1", "b"}));
}
