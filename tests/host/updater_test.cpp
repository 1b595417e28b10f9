#include "host/updater.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "fake_http.hpp"
#include "fixtures.hpp"

namespace kestrimon::host {
namespace {

using testing::FakeHttpServer;
using testing::host_fixture_text;

TEST(Version, ParsesSemanticVersions) {
  const std::pair<const char*, bool> cases[] = {
      {"0.2.34", true},     {"v1.0.0", true},       {"1.2.3-beta.1", true}, {"1.2.3+build.5", true},
      {" 1.2.3 ", true},    {"1.2", false},         {"1.2.3.4", false},     {"01.2.3", false},
      {"1.2.x", false},     {"1.2.3-", false},      {"1.2.3-01", false},    {"", false},
      {"1.2.3-a..b", false}, {"99999999999999999999.0.0", false}};
  for (const auto& [text, valid] : cases) EXPECT_EQ(Version::parse(text).has_value(), valid) << text;
}

TEST(Version, OrdersByPrecedence) {
  // Each is lower than the next.
  const char* ladder[] = {"0.2.9",         "0.2.34",     "0.10.0",       "1.0.0-alpha", "1.0.0-alpha.1",
                          "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                          "1.0.0",         "1.0.1",      "2.0.0"};
  for (size_t i = 0; i + 1 < std::size(ladder); ++i) {
    EXPECT_LT(*Version::parse(ladder[i]), *Version::parse(ladder[i + 1])) << ladder[i] << " < " << ladder[i + 1];
  }
  EXPECT_EQ(*Version::parse("v1.2.3+build.7"), *Version::parse("1.2.3"));
}

TEST(Manifest, ReadsThePlatformEntryOrTheTopLevelFields) {
  json both = {{"version", "0.3.0"},
               {"notes", "fixes"},
               {"pub_date", "2026-01-02T03:04:05Z"},
               {"url", "https://top/pkg"},
               {"signature", "top-sig"},
               {"platforms", {{"linux-x86_64", {{"url", "https://host/pkg"}, {"signature", "c2ln"}}}}}};
  auto m = parse_manifest(both, "linux-x86_64");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "0.3.0");
  EXPECT_EQ(m->notes, "fixes");
  EXPECT_EQ(m->pub_date, "2026-01-02T03:04:05Z");
  EXPECT_EQ(m->url, "https://host/pkg");
  EXPECT_EQ(m->signature, "c2ln");

  auto top = parse_manifest(both, "windows-x86_64");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->url, "https://top/pkg");

  json none = {{"version", "0.3.0"}, {"platforms", {{"windows-x86_64", {{"url", "u"}, {"signature", "s"}}}}}};
  auto missing = parse_manifest(none, "linux-x86_64");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object");

  EXPECT_FALSE(parse_manifest(json{{"version", "latest"}, {"url", "u"}, {"signature", "s"}}, "linux-x86_64"));
  EXPECT_FALSE(parse_manifest(json::array(), "linux-x86_64"));
}

struct UpdaterFlow : ::testing::Test {
  FakeHttpServer server;
  std::string package = host_fixture_text("package.bin");
  std::string pubkey_b64 = base64::encode(base64::bytes_of(host_fixture_text("key.pub")));
  std::string sig_b64 = base64::encode(base64::bytes_of(host_fixture_text("package.bin.prehashed.minisig")));

  Updater updater(std::string current = "0.2.34") {
    return Updater(UpdaterConfig{{server.url("/update.json")}, pubkey_b64, std::move(current)}, "linux-x86_64");
  }
  void publish(const std::string& version, const std::string& signature) {
    json manifest = {{"version", version},
                     {"notes", "new things"},
                     {"pub_date", "2026-05-01T00:00:00Z"},
                     {"platforms", {{"linux-x86_64", {{"url", server.url("/pkg.bin")}, {"signature", signature}}}}}};
    server.set("/update.json", {200, manifest.dump(), "application/json"});
    server.set("/pkg.bin", {200, package});
  }
};

TEST_F(UpdaterFlow, ChecksDownloadsVerifiesAndThenCannotInstall) {
  publish("0.3.0", sig_b64);
  auto u = updater();
  auto found = async::block_on(u.check());
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->to_page(), (json{{"version", "0.3.0"},
                                       {"currentVersion", "0.2.34"},
                                       {"date", "2026-05-01T00:00:00Z"},
                                       {"body", "new things"}}));

  std::vector<json> events;
  std::mutex m;
  auto progress = [&](const json& e) {
    std::lock_guard lock(m);
    events.push_back(e);
  };
  auto bytes = async::block_on(u.download(**found, progress));
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, package);

  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
  uint64_t total = 0;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["event"], "Progress");
    total += events[i]["data"]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(total, package.size());

  auto installed = u.install(**found, *bytes);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), kInstallUnsupported);
}

TEST_F(UpdaterFlow, LegacySignaturesVerifyToo) {
  publish("1.0.0", base64::encode(base64::bytes_of(host_fixture_text("package.bin.legacy.minisig"))));
  auto u = updater();
  auto found = async::block_on(u.check());
  ASSERT_TRUE(found && found->has_value());
  auto bytes = async::block_on(u.download(**found, nullptr));
  EXPECT_TRUE(bytes) << bytes.error();
}

TEST_F(UpdaterFlow, SameOrOlderVersionIsNoUpdate) {
  for (const char* version : {"0.2.34", "0.2.9", "0.2.34-rc.1"}) {
    publish(version, sig_b64);
    auto found = async::block_on(updater().check());
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(found->has_value()) << version;
  }
}

TEST_F(UpdaterFlow, RefusesATamperedPackageOrSignature) {
  std::string sig_text = host_fixture_text("package.bin.prehashed.minisig");
  std::string edited = sig_text;
  edited.replace(edited.find("kestrimon test package"), 9, "KESTRIMON");
  const std::pair<std::string, std::string> cases[] = {
      // package served, signature in the manifest, expected error
      {package.substr(0, 100) + "X" + package.substr(101), sig_b64},
      {package, base64::encode(base64::bytes_of(edited))},
      {package, base64::encode(base64::bytes_of(host_fixture_text("package.bin.otherkey.minisig")))},
      {package, "not base64!"},
  };
  for (const auto& [served, signature] : cases) {
    publish("0.3.0", signature);
    server.set("/pkg.bin", {200, served});
    auto u = updater();
    auto found = async::block_on(u.check());
    ASSERT_TRUE(found && found->has_value());
    auto bytes = async::block_on(u.download(**found, nullptr));
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().starts_with("signature verification failed: ")) << bytes.error();
  }
}

TEST_F(UpdaterFlow, ReportsEndpointAndDownloadFailures) {
  auto u = updater();
  auto not_found = async::block_on(u.check());  // nothing published: 404
  ASSERT_FALSE(not_found);
  EXPECT_NE(not_found.error().find("did not respond with a successful status code (404)"), std::string::npos)
      << not_found.error();
  EXPECT_TRUE(not_found.error().starts_with("Could not fetch a valid release JSON from the remote"));

  server.set("/update.json", {200, "<html>", "text/html"});
  auto garbage = async::block_on(u.check());
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("Could not fetch a valid release JSON from the remote"));

  publish("0.3.0", sig_b64);
  server.set("/pkg.bin", {500, "oops"});
  auto found = async::block_on(u.check());
  ASSERT_TRUE(found && found->has_value());
  auto bytes = async::block_on(u.download(**found, nullptr));
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().find("(500)"), std::string::npos) << bytes.error();

  // Plain http is refused for anything but loopback.
  Updater remote(UpdaterConfig{{"http://example.com/update.json"}, pubkey_b64, "0.2.34"}, "linux-x86_64");
  EXPECT_FALSE(async::block_on(remote.check()));
}

}  // namespace
}  // namespace kestrimon::host
