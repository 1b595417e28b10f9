/*
 * Tests version ordering, manifest parsing and the update sequence against a local HTTP server.
 * UpdaterFlow's publish puts a manifest and a package on the server; check reads the manifest and
 * yields an update only if its version is newer; download fetches that update's package into a
 * folder and verifies it. Routes can be replaced between these steps, which is how the failure
 * tests serve wrong data. After a refused download, tests look into the download folder to see
 * that nothing stayed behind.
 */
#include "host/updater.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>
#include <zlib.h>

#include <fstream>

#include "core/base64.hpp"
#include "fake_http.hpp"
#include "fixtures.hpp"
#include "support/temp_dir.hpp"

namespace kestrimon::host {
namespace {

using testing::FakeHttpServer;
using testing::host_fixture_text;
using testing::TempDir;

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Permission bits without the file type. A failed stat gives 0, which matches none of the modes
// the tests expect.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sorted, because directory order is unspecified. A folder that cannot be opened gives an empty
// list, so checks for leftovers also hold when no folder was created.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string gzip(const std::string& text) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own format.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound depends on the settings made by deflateInit2, so it is asked for afterwards. With
  // that much room a single deflate call with Z_FINISH completes; the resize below then trims the
  // text to the bytes written.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The resident memory of this process.
uint64_t resident_bytes() {
  // The first two fields of statm are total and resident size, both counted in pages, hence the
  // multiplication by the page size.
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST(Version, ParsesSemanticVersions) {
  // Spaces around the version and a leading v are tolerated. Leading zeros are refused both in the
  // core (01.2.3) and in a numeric pre-release part (1.2.3-01). The last case is larger than 64
  // bits can hold and has to fail rather than wrap.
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
  // Comparing neighbours is enough if the order is transitive. 0.2.9 before 0.2.34 and beta.2
  // before beta.11 would fail if numbers were compared as text; 1.0.0-rc.1 before 1.0.0 shows that
  // a pre-release ranks below its release.
  for (size_t i = 0; i + 1 < std::size(ladder); ++i) {
    EXPECT_LT(*Version::parse(ladder[i]), *Version::parse(ladder[i + 1])) << ladder[i] << " < " << ladder[i + 1];
  }
  // Neither the leading v nor the build part takes part in the comparison.
  EXPECT_EQ(*Version::parse("v1.2.3+build.7"), *Version::parse("1.2.3"));
}

TEST(Manifest, ReadsThePlatformEntryOrTheTopLevelFields) {
  // The platform entry and the top level carry different values, so the result shows which of them
  // was used.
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

  // No entry exists for this platform, so the top-level url is used.
  auto top = parse_manifest(both, "windows-x86_64");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->url, "https://top/pkg");

  // Without top-level fields there is nothing to fall back on, and the platform asked for is not
  // listed.
  json none = {{"version", "0.3.0"}, {"platforms", {{"windows-x86_64", {{"url", "u"}, {"signature", "s"}}}}}};
  auto missing = parse_manifest(none, "linux-x86_64");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object");

  // All fields are present here, but "latest" does not parse as a version.
  EXPECT_FALSE(parse_manifest(json{{"version", "latest"}, {"url", "u"}, {"signature", "s"}}, "linux-x86_64"));
  EXPECT_FALSE(parse_manifest(json::array(), "linux-x86_64"));
}

// Members are initialised in the order of declaration: downloads is built from data, so it has to
// come after it. The key and signature files are encoded as a whole, comment lines included, so
// their text is base64 within base64.
struct UpdaterFlow : ::testing::Test {
  FakeHttpServer server;
  TempDir data;
  std::filesystem::path downloads = data / "updates";
  std::string package = host_fixture_text("package.bin");
  std::string pubkey_b64 = base64::encode(base64::bytes_of(host_fixture_text("key.pub")));
  std::string sig_b64 = base64::encode(base64::bytes_of(host_fixture_text("package.bin.prehashed.minisig")));

  // Updaters made within one test share the download folder and the server. The defaults stand for
  // an installed version 0.2.34 and the normal limits.
  Updater updater(std::string current = "0.2.34", UpdaterLimits limits = {}) {
    return Updater(UpdaterConfig{{server.url("/update.json")}, pubkey_b64, std::move(current), downloads.string()},
                   "linux-x86_64", UpdaterTiming(), limits);
  }
  // Replaces both routes at once, so a test that wants another answer for the package must set it
  // after this call. Without a size the manifest has no size field at all, which is different from
  // a size of 0.
  void publish(const std::string& version, const std::string& signature, std::optional<uint64_t> size = {}) {
    json entry = {{"url", server.url("/pkg.bin")}, {"signature", signature}};
    if (size) entry["size"] = *size;
    json manifest = {{"version", version},
                     {"notes", "new things"},
                     {"pub_date", "2026-05-01T00:00:00Z"},
                     {"platforms", {{"linux-x86_64", entry}}}};
    server.set("/update.json", {200, manifest.dump(), "application/json"});
    server.set("/pkg.bin", {200, package});
  }
};

TEST_F(UpdaterFlow, ChecksDownloadsVerifiesAndThenCannotInstall) {
  publish("0.3.0", sig_b64);
  auto u = updater();
  auto found = async::block_on(u.check());
  ASSERT_TRUE(found) << found.error();
  // The outer result tells whether the check worked, the inner optional whether there is a newer
  // version.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->to_page(), (json{{"version", "0.3.0"},
                                       {"currentVersion", "0.2.34"},
                                       {"date", "2026-05-01T00:00:00Z"},
                                       {"body", "new things"}}));

  std::vector<json> events;
  // The lock keeps the list intact whichever thread reports progress. The events are read without
  // it only after the download has returned.
  std::mutex m;
  auto progress = [&](const json& e) {
    std::lock_guard lock(m);
    events.push_back(e);
  };
  auto file = async::block_on(u.download(**found, progress));
  ASSERT_TRUE(file) << file.error();
  // The verified package waits in a private file of the download folder, and nothing else does.
  EXPECT_EQ(file->parent_path(), downloads);
  EXPECT_EQ(file_text(*file), package);
  EXPECT_EQ(mode_of(*file), 0600u);
  EXPECT_EQ(mode_of(downloads), 0700u);
  EXPECT_EQ(names_in(downloads), std::vector<std::string>{file->filename().string()});

  // At least one Started, one Progress and one Finished. The loop below skips the first and last
  // event and adds up the chunks between them, which must give the whole package.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
  uint64_t total = 0;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["event"], "Progress");
    total += events[i]["data"]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(total, package.size());

  // Even a verified package is refused here, with the fixed message.
  auto installed = u.install(**found, *file);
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
  // Against the installed 0.2.34 these are an equal version, a lower patch number (9 is less than
  // 34) and a pre-release of the same version. Finding no update is a successful check, not an
  // error.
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
  // In turn: a package with the byte at offset 100 replaced and its length kept, an altered
  // trusted comment, a signature by another key, and a signature that is not base64.
  const std::pair<std::string, std::string> cases[] = {
      // package served, signature in the manifest, expected error
      {package.substr(0, 100) + "X" + package.substr(101), sig_b64},
      {package, base64::encode(base64::bytes_of(edited))},
      {package, base64::encode(base64::bytes_of(host_fixture_text("package.bin.otherkey.minisig")))},
      {package, "not base64!"},
  };
  for (const auto& [served, signature] : cases) {
    publish("0.3.0", signature);
    // Has to follow publish, which puts the genuine package back on this route.
    server.set("/pkg.bin", {200, served});
    auto u = updater();
    auto found = async::block_on(u.check());
    // The check succeeds even with an unusable signature; the signature is judged only by the
    // download.
    ASSERT_TRUE(found && found->has_value());
    auto bytes = async::block_on(u.download(**found, nullptr));
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().starts_with("signature verification failed: ")) << bytes.error();
    EXPECT_TRUE(names_in(downloads).empty());
  }
}

TEST_F(UpdaterFlow, ReportsEndpointAndDownloadFailures) {
  auto u = updater();
  auto not_found = async::block_on(u.check());  // nothing published: 404
  ASSERT_FALSE(not_found);
  EXPECT_NE(not_found.error().find("did not respond with a successful status code (404)"), std::string::npos)
      << not_found.error();
  EXPECT_TRUE(not_found.error().starts_with("Could not fetch a valid release JSON from the remote"));

  // A successful status with a body that is not JSON ends in the same message prefix as a failed
  // request.
  server.set("/update.json", {200, "<html>", "text/html"});
  auto garbage = async::block_on(u.check());
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("Could not fetch a valid release JSON from the remote"));

  publish("0.3.0", sig_b64);
  // Set after publish, so the manifest stays valid and only the package request fails.
  server.set("/pkg.bin", {500, "oops"});
  auto found = async::block_on(u.check());
  ASSERT_TRUE(found && found->has_value());
  auto bytes = async::block_on(u.download(**found, nullptr));
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().find("(500)"), std::string::npos) << bytes.error();

  // Plain http is refused for anything but loopback.
  Updater remote(UpdaterConfig{{"http://example.com/update.json"}, pubkey_b64, "0.2.34", downloads.string()}, "linux-x86_64");
  EXPECT_FALSE(async::block_on(remote.check()));
}

constexpr uint64_t kMiB = 1024 * 1024;

// The manifest is read up to 1 MiB, counted after decompression: a small compressed answer that
// unpacks to far more is cut off like a plain one of 1 MiB and a byte.
TEST_F(UpdaterFlow, ManifestIsLimitedToOneMebibyteAfterDecompression) {
  const std::string head =
      json{{"version", "0.3.0"},
           {"platforms", {{"linux-x86_64", {{"url", server.url("/pkg.bin")}, {"signature", sig_b64}}}}}}
          .dump();
  // Spaces after a JSON value are legal, so padding changes the size and nothing else. The total
  // must be at least the size of head, or the unsigned subtraction wraps around.
  auto padded = [&](uint64_t total) { return head + std::string(total - head.size(), ' '); };
  struct Case {
    std::string name, manifest;
    bool compressed, accepted;
  };
  const std::vector<Case> cases = {
      {"plain, 1 MiB", padded(kMiB), false, true},
      {"plain, 1 MiB and a byte", padded(kMiB + 1), false, false},
      {"gzip, small", head, true, true},
      {"gzip, 64 MiB unpacked", padded(64 * kMiB), true, false},
  };
  for (const auto& c : cases) {
    FakeHttpServer::Answer answer{200, c.compressed ? gzip(c.manifest) : c.manifest, "application/json"};
    if (c.compressed) {
      answer.headers = {{"Content-Encoding", "gzip"}};
      // The compressed body is below the limit, so a refusal can only come from the unpacked size.
      ASSERT_LT(answer.body.size(), kMiB) << c.name;
    }
    server.set("/update.json", answer);
    auto found = async::block_on(updater().check());
    if (c.accepted) {
      ASSERT_TRUE(found) << c.name << ": " << found.error();
      EXPECT_TRUE(found->has_value()) << c.name;
    } else {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error(),
                "Could not fetch a valid release JSON from the remote: the manifest is larger than 1048576 bytes")
          << c.name;
    }
  }
}

// The package may be no larger than the manifest says, nor than the limit; what breaks a rule is
// refused and leaves nothing in the download folder.
TEST_F(UpdaterFlow, PackageKeepsToTheManifestsSizeAndTheLimit) {
  const uint64_t n = package.size();
  // Four times the 1 MiB limit that its case sets, with no manifest size to stop the download
  // earlier.
  const auto endless = FakeHttpServer::Answer::zeros_of(4 * kMiB, false);
  struct Case {
    std::string name;
    std::optional<uint64_t> size;
    FakeHttpServer::Answer served;
    UpdaterLimits limits;
    std::string error;  // empty: the download succeeds
  };
  // With a package of n bytes, sizes of n - 1 and n + 1 in the manifest probe both sides of an
  // exact match. The second limit is the one for the package: at n - 1 it refuses a manifest size
  // of n, with a message of its own.
  const std::vector<Case> cases = {
      {"as the manifest says", n, {200, package}, {}, ""},
      {"longer than the manifest says", n - 1, {200, package}, {},
       "failed to download the update: the package is larger than " + std::to_string(n - 1) + " bytes"},
      {"shorter than the manifest says", n + 1, {200, package}, {},
       "failed to download the update: the package has " + std::to_string(n) + " bytes, the manifest gives " +
           std::to_string(n + 1)},
      {"a manifest size above the limit", n, {200, package}, {kMiB, n - 1},
       "failed to download the update: the package (" + std::to_string(n) + " bytes) is larger than the allowed " +
           std::to_string(n - 1) + " bytes"},
      {"no size and a body without end", std::nullopt, endless, {kMiB, kMiB},
       "failed to download the update: the package is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    publish("0.3.0", sig_b64, c.size);
    server.set("/pkg.bin", c.served);
    auto u = updater("0.2.34", c.limits);
    auto found = async::block_on(u.check());
    ASSERT_TRUE(found && found->has_value()) << c.name;
    auto file = async::block_on(u.download(**found, nullptr));
    if (c.error.empty()) {
      ASSERT_TRUE(file) << c.name << ": " << file.error();
      EXPECT_EQ(file_text(*file), package);
      // Removed by the test, so that the check for an empty folder below holds for the successful
      // case too.
      std::filesystem::remove(*file);
    } else {
      ASSERT_FALSE(file) << c.name;
      EXPECT_EQ(file.error(), c.error) << c.name;
    }
    EXPECT_TRUE(names_in(downloads).empty()) << c.name;
  }
  json bad = {{"version", "0.3.0"}, {"url", "u"}, {"signature", "s"}, {"size", -5}};
  // Negative, zero, fractional and text sizes are all errors; none of them is treated as if the
  // size were missing.
  for (json size : {json(-5), json(0), json(1.5), json("12")}) {
    bad["size"] = size;
    auto m = parse_manifest(bad, "linux-x86_64");
    ASSERT_FALSE(m) << size;
    EXPECT_EQ(m.error(), "the update manifest gives a package size that is not a positive whole number");
  }
}

// The package goes to disk as it arrives: downloading 192 MiB leaves the process's resident memory
// where it was, and an unverified package is removed again.
TEST_F(UpdaterFlow, PackageIsStreamedToDiskNotHeldInMemory) {
  // Held in memory, this body would exceed the 48 MiB allowed below four times over.
  constexpr uint64_t size = 192 * kMiB;
  publish("0.3.0", sig_b64);
  server.set("/pkg.bin", FakeHttpServer::Answer::zeros_of(size, true));
  auto u = updater();
  auto found = async::block_on(u.check());
  ASSERT_TRUE(found && found->has_value());
  // Measured after the check, so memory taken by the server setup and the manifest request is not
  // counted.
  const uint64_t before = resident_bytes();
  // Starting the peak at the baseline keeps the unsigned difference below from going under zero.
  uint64_t peak = before, received = 0;
  auto progress = [&](const json& e) {
    if (e["event"] == "Progress") received += e["data"]["chunkLength"].get<uint64_t>();
    peak = std::max(peak, resident_bytes());
  };
  auto file = async::block_on(u.download(**found, progress));
  ASSERT_FALSE(file);  // zeros do not carry the signature
  EXPECT_TRUE(file.error().starts_with("signature verification failed: ")) << file.error();
  // All bytes arrived, so the download was refused by the verification at its end and not cut
  // short.
  EXPECT_EQ(received, size);
  EXPECT_LT(peak - before, 48 * kMiB) << "resident memory grew by " << (peak - before) / kMiB << " MiB";
  EXPECT_TRUE(names_in(downloads).empty());
}

}  // namespace
}  // namespace kestrimon::host
