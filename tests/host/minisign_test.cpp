/*
 * Checks verify_minisign against fixtures: a package, its public key and signature files in two
 * forms. A fresh MinisignTest loads them as text for each test, so one test's edits cannot reach
 * another. Each refusal test spoils one ingredient and leaves the rest valid, which ties the
 * expected error to that ingredient.
 */
#include "host/minisign.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "fixtures.hpp"

namespace kestrimon::host {
namespace {

using testing::host_fixture;
using testing::host_fixture_text;

struct MinisignTest : ::testing::Test {
  std::string pub = host_fixture_text("key.pub");
  std::string package = host_fixture_text("package.bin");
  std::string prehashed = host_fixture_text("package.bin.prehashed.minisig");
  std::string legacy = host_fixture_text("package.bin.legacy.minisig");

  Status verify(std::string_view key, std::string_view sig, std::string_view data) {
    return verify_minisign(key, sig, base64::bytes_of(data));
  }
};

TEST_F(MinisignTest, AcceptsBothSignatureFormsOfTheMinisignTool) {
  for (const std::string* sig : {&prehashed, &legacy}) {
    EXPECT_TRUE(verify(pub, *sig, package)) << *sig;
    EXPECT_TRUE(verify_minisign(pub, *sig, host_fixture("package.bin"))) << *sig;
  }
  // The key line alone, and Windows line ends, are accepted too.
  std::string key_line = pub.substr(pub.find('\n') + 1);
  EXPECT_TRUE(verify(key_line, prehashed, package));
  std::string crlf;
  // Each line feed becomes two characters, so "a\n" turns into "a\r\n"; other bytes are copied
  // unchanged.
  for (char c : legacy) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verify(pub, crlf, package));
}

TEST_F(MinisignTest, RefusesAFlippedByteInTheFile) {
  for (const std::string* sig : {&prehashed, &legacy}) {
    // First, middle and last byte, so that a check covering only part of the file would be caught.
    for (size_t at : {size_t{0}, package.size() / 2, package.size() - 1}) {
      std::string changed = package;
      // Flipping the lowest bit always changes the byte and keeps the length.
      changed[at] = static_cast<char>(changed[at] ^ 0x01);
      auto r = verify(pub, *sig, changed);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "signature verification failed: the signature does not match the file");
    }
  }
  // Appended data must fail as well, though the signed bytes are all still there.
  EXPECT_FALSE(verify(pub, prehashed, package + "x"));
}

TEST_F(MinisignTest, RefusesAnotherKey) {
  // Another key's public key against our signature: the key ids differ.
  auto r = verify(host_fixture_text("other.pub"), prehashed, package);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "signature verification failed: the signature was made with a different key");
  // A signature by another key that claims our key id still fails the signature check.
  std::string other_sig = host_fixture_text("package.bin.otherkey.minisig");
  // The second line is base64 of 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the
  // signature. 74 bytes encode to exactly 100 characters.
  auto ours = base64::decode(prehashed.substr(prehashed.find('\n') + 1, 100));
  auto theirs_line = other_sig.substr(other_sig.find('\n') + 1, 100);
  auto theirs = base64::decode(theirs_line);
  ASSERT_TRUE(ours && theirs);
  // Bytes 2 to 9 hold the key id. Copying ours gets past the key id comparison, so only the
  // signature check can refuse.
  std::copy_n(ours->begin() + 2, 8, theirs->begin() + 2);
  std::string forged = other_sig;
  forged.replace(forged.find(theirs_line), theirs_line.size(), base64::encode(*theirs));
  EXPECT_FALSE(verify(pub, forged, package));
}

TEST_F(MinisignTest, RefusesAnEditedTrustedComment) {
  for (const std::string* sig : {&prehashed, &legacy}) {
    std::string edited = *sig;
    auto at = edited.find("kestrimon test package");
    ASSERT_NE(at, std::string::npos);
    // Both words have 9 letters, so only the text of the comment changes and not the layout of the
    // file.
    edited.replace(at, 9, "KESTRIMON");
    auto r = verify(pub, edited, package);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "signature verification failed: the trusted comment of the signature has been altered");
  }
}

TEST_F(MinisignTest, RefusesMalformedInput) {
  // Each pair is a key and a signature, at least one of them malformed.
  const std::pair<std::string, std::string> cases[] = {
      {pub, ""},
      {pub, "untrusted comment: x\nnot base64\ntrusted comment: y\nAAAA\n"},
      {pub, prehashed.substr(0, prehashed.find("trusted comment:"))},  // two lines only
      {"", prehashed},
      {"untrusted comment: k\nRWQ=\n", prehashed},
  };
  for (const auto& [key, sig] : cases) {
    auto r = verify(key, sig, package);
    ASSERT_FALSE(r) << sig;
    EXPECT_TRUE(r.error().starts_with("signature verification failed: ")) << r.error();
  }
}

}  // namespace
}  // namespace kestrimon::host
