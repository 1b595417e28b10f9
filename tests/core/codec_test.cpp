/*
 * Compares the base64, signing, digest and id helpers with published test vectors and with the
 * fixed shape of a version 4 UUID. Base64 and hex serve as the readable form of binary results in
 * the crypto checks, so a fault in the codec would show there as well. Random output has no
 * expected value and is tested for its form or for being different on two calls.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/uuid.hpp"

using namespace kestrimon;

TEST(Base64, Rfc4648VectorsBothAlphabets) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(base64::encode(base64::bytes_of(plain)), coded);
    auto back = base64::decode(coded);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
    // Cuts the padding off, "Zg==" to "Zg". Without a = sign find returns npos and substr keeps
    // the whole text.
    std::string url = coded.substr(0, coded.find('='));
    EXPECT_EQ(base64::encode_url(base64::bytes_of(plain)), url);
    auto back_url = base64::decode_url(url);
    ASSERT_TRUE(back_url);
    EXPECT_EQ(std::string(back_url->begin(), back_url->end()), plain);
  }
  // Splits into the 6-bit values 62, 63, 63, 62, the two places where the alphabets differ.
  const std::string binary = "\xfb\xff\xfe";
  EXPECT_EQ(base64::encode(base64::bytes_of(binary)), "+//+");
  EXPECT_EQ(base64::encode_url(base64::bytes_of(binary)), "-__-");
}

TEST(Base64, StrictDecodingRefusesMalformedText) {
  // "Z" carries 6 bits, too few for a byte. "Zh" leaves non-zero bits after its one byte, so
  // accepting it would give two spellings of the same data.
  for (const char* bad : {"Zg==", "Zg=", "Z", "Zh", "Zm9v YmFy", "+//+", "ab$c"})
    EXPECT_FALSE(base64::decode_url(bad)) << bad;
  for (const char* bad : {"Zg", "Zg=", "Zh==", "-__-", "Zm9v\n"}) EXPECT_FALSE(base64::decode(bad)) << bad;
}

TEST(Crypto, Ed25519Rfc8032TestOne) {
  auto seed = base64::decode_url("nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A");
  ASSERT_TRUE(seed);
  auto key = crypto::SigningKey::from_seed(*seed);
  ASSERT_TRUE(key);
  EXPECT_EQ(base64::encode_url(key->public_key()), "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  auto sig = key->sign(std::string_view{});
  EXPECT_EQ(crypto::hex_lower(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(crypto::verify(key->public_key(), {}, sig));
  // One flipped bit must be enough to make the signature invalid.
  sig[0] ^= 1;
  EXPECT_FALSE(crypto::verify(key->public_key(), {}, sig));
  // A seed has 32 bytes; a shorter one is refused and not padded.
  EXPECT_FALSE(crypto::SigningKey::from_seed(std::vector<uint8_t>(31)));
}

TEST(Crypto, DigestsAndRandom) {
  EXPECT_EQ(crypto::hex_lower(crypto::sha256(base64::bytes_of("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::hex_lower(crypto::sha512(base64::bytes_of("abc"))).substr(0, 16), "ddaf35a193617aba");
  // Unlike the one-call digests above, this one collects its input through update and gives the
  // result on finish.
  crypto::Blake2b512 b;
  b.update(base64::bytes_of("abc"));
  EXPECT_EQ(crypto::hex_lower(b.finish()).substr(0, 16), "ba80a53f981c4d0d");
  EXPECT_NE(crypto::random_bytes(16), crypto::random_bytes(16));
}

TEST(Uuid, VersionFourLowerCaseHyphenated) {
  // The third group starts with the version, 4, and the fourth with 8, 9, a or b, the variant
  // bits. As that digit varies, the form is tried on many ids.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::regex_match(uuid_v4(), form));
  EXPECT_NE(uuid_v4(), uuid_v4());
}
