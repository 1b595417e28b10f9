// The read-only queries over the gateway's pairing files.
#include "fixture.hpp"

namespace kestrimon::gateway_config::test {

// Fixture for the tests that seed pairing files and then ask a query about them. The cases of one
// test share a single data directory, so what a case sees is whatever the last put for each file
// left behind.
class PairingRecordsTest : public DataDirTest {
 protected:
  // Sets one file to the state a case needs; nullopt means the file must not exist. The old file
  // goes first, so content from the previous case cannot leak into a "no file" case. Removing a
  // file that is already absent is not an error.
  void put(const char* relative, const std::optional<std::string>& content) {
    const fs::path p = data() / relative;
    fs::remove(p);
    if (content) write_file(p, *content);
  }
};

// The query is true only when the role named exactly "operator" lists both scopes. Order, repeats,
// capitals and blanks around a scope do not matter, but the types must fit throughout: a number
// among the scopes, or a string as another role's scopes, gives false even though both operator
// scopes are there.
TEST_F(PairingRecordsTest, OperatorScopes) {
  struct Case {
    const char* name;
    std::optional<std::string> auth;
    bool expected;
  };
  // In the "blanks around" case the \t sits in a raw string, so the file holds a backslash and a
  // t, and the JSON parser turns them into a tab.
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"not JSON", "{\"tokens\":", false},
      {"no tokens", R"({"version":1})", false},
      {"tokens not an object", R"({"tokens":[]})", false},
      {"no operator role", R"({"tokens":{"node":{"scopes":["operator.write","operator.approvals"]}}})", false},
      {"role differs in case", R"({"tokens":{"Operator":{"scopes":["operator.write","operator.approvals"]}}})", false},
      {"both scopes", R"({"tokens":{"operator":{"scopes":["operator.approvals","operator.write"]}}})", true},
      {"both among others, repeated",
       R"({"tokens":{"operator":{"token":"x","scopes":["a","operator.write","operator.write","operator.approvals"]}}})",
       true},
      {"only write", R"({"tokens":{"operator":{"scopes":["operator.write"]}}})", false},
      {"capitals", R"({"tokens":{"operator":{"scopes":["OPERATOR.WRITE","operator.approvals"]}}})", true},
      {"blanks around", R"({"tokens":{"operator":{"scopes":["operator.write ","\toperator.approvals"]}}})", true},
      {"no scopes member", R"({"tokens":{"operator":{"token":"x"}}})", false},
      {"scopes null", R"({"tokens":{"operator":{"scopes":null}}})", false},
      {"a scope of another type", R"({"tokens":{"operator":{"scopes":["operator.write","operator.approvals",1]}}})",
       false},
      {"another role does not read", R"({"tokens":{"node":{"scopes":"x"},
          "operator":{"scopes":["operator.write","operator.approvals"]}}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("identity/device-auth.json", c.auth);
    EXPECT_EQ(gateway_device_token_has_operator_scopes(), c.expected);
  }
  // Checked once after the loop, so a log line from any case fails it: damaged and missing files
  // must give a quiet false.
  EXPECT_TRUE(logs().empty());
}

// Joins two files: the deviceId from the identity selects the record in pending.json whose
// requestId is returned. Client members may be absent or null, but a value that is present must
// match exactly, so "Backend" fails where "backend" passes. Scopes are compared more loosely,
// ignoring case and blanks.
TEST_F(PairingRecordsTest, OwnPendingRequest) {
  // The blanks are deliberate: each match below works only because the own id is trimmed to
  // "dev-1". The id stored in a pending record gets no such trimming.
  const std::string own = R"({"deviceId":" dev-1 ","publicKey":"x"})";
  const std::string match = R"({"requestId":"r-a","deviceId":"dev-1","clientId":"gateway-client",
      "scopes":["operator.write"]})";
  struct Case {
    const char* name;
    std::optional<std::string> device;
    std::optional<std::string> pending;
    std::optional<std::string> expected;
  };
  // Keys are walked in byte order, not file order: "B" (0x42) comes before "b" (0x62), so r-first
  // wins though it is written second. The requestId comes back untouched, blanks included, as "
  // r-e " shows. A malformed record of some other device makes the whole file unusable, even with
  // a good match beside it.
  const Case cases[] = {
      {"a match", own, R"({"k":)" + match + "}", "r-a"},
      {"no identity file", std::nullopt, R"({"k":)" + match + "}", std::nullopt},
      {"identity without deviceId", R"({"id":"dev-1"})", R"({"k":)" + match + "}", std::nullopt},
      {"deviceId a number", R"({"deviceId":1})", R"({"k":)" + match + "}", std::nullopt},
      {"deviceId blank", R"({"deviceId":"  "})", R"({"k":)" + match + "}", std::nullopt},
      {"no pending file", own, std::nullopt, std::nullopt},
      {"pending empty", own, "{}", std::nullopt},
      {"pending not JSON", own, "{\"k\":", std::nullopt},
      {"stored device id not trimmed", own,
       R"({"k":{"requestId":"r","deviceId":" dev-1 ","scopes":["operator.write"]}})", std::nullopt},
      {"all optional members absent", own, R"({"k":{"requestId":"r-b","deviceId":"dev-1","scopes":["operator.write"]}})",
       "r-b"},
      {"client members null", own,
       R"({"k":{"requestId":"r-c","deviceId":"dev-1","clientId":null,"clientMode":null,"scopes":["operator.write"]}})",
       "r-c"},
      {"backend mode", own,
       R"({"k":{"requestId":"r-d","deviceId":"dev-1","clientMode":"backend","scopes":["operator.write"]}})", "r-d"},
      {"mode in capitals", own,
       R"({"k":{"requestId":"r","deviceId":"dev-1","clientMode":"Backend","scopes":["operator.write"]}})",
       std::nullopt},
      {"another client", own, R"({"k":{"requestId":"r","deviceId":"dev-1","clientId":"cli","scopes":["operator.write"]}})",
       std::nullopt},
      {"scope in capitals with blanks", own,
       R"({"k":{"requestId":" r-e ","deviceId":"dev-1","scopes":[" OPERATOR.WRITE "]}})", " r-e "},
      {"no write scope", own, R"({"k":{"requestId":"r","deviceId":"dev-1","scopes":["operator.read"]}})",
       std::nullopt},
      {"no scopes", own, R"({"k":{"requestId":"r","deviceId":"dev-1"}})", std::nullopt},
      {"first key in byte order wins", own,
       R"({"b":{"requestId":"r-second","deviceId":"dev-1","scopes":["operator.write"]},
           "B":{"requestId":"r-first","deviceId":"dev-1","scopes":["operator.write"]}})",
       "r-first"},
      {"one record without requestId spoils the file", own,
       R"({"a":{"deviceId":"x"},"k":)" + match + "}", std::nullopt},
      {"one record with a bad scopes type spoils the file", own,
       R"({"k":)" + match + R"(,"z":{"requestId":"r","deviceId":"x","scopes":"operator.write"}})", std::nullopt},
  };
  // Both files are set in each round, because the round before may have removed or damaged either
  // of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("identity/device.json", c.device);
    put("devices/pending.json", c.pending);
    EXPECT_EQ(find_own_pending_pair_request(), c.expected);
  }
  EXPECT_TRUE(logs().empty());
}

// A complete identity as the gateway package writes it, and the id it derives from the key.
constexpr const char* kGatewayKeyPem =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAc17/iFYFJs0r+JZXLDfJkALJoCktACI7Xe/U84i1el4=\n-----END PUBLIC KEY-----\n";
// Change this together with the key above. With a different key the records filed under this id
// would look like another device's, and cases that expect false would turn true.
constexpr const char* kGatewayDeviceId = "6f791f837db87b5f334cb6e24fa0d7ad3dcca704007eacc63e5e2ac95a0a4576";

// Going through the JSON library escapes the line breaks in the PEM text. The private key is just
// "k", yet cases using it are settled, so that member has to be present but need not be a real
// key.
std::string identity_with(const std::string& device_id, const std::string& pem, int version = 1) {
  return json{{"version", version}, {"deviceId", device_id}, {"publicKeyPem", pem}, {"privateKeyPem", "k"}}.dump();
}

// Settled means that both pairing files are missing or read as objects, and neither mentions this
// device. A missing identity passes too, but an identity that exists and cannot be used gives
// false, as does a damaged pairing file even with no identity.
TEST_F(PairingRecordsTest, BackendClientSettledOnlyWhenUnknownToTheGateway) {
  const std::string own = identity_with(kGatewayDeviceId, kGatewayKeyPem);
  const std::string id = kGatewayDeviceId;
  const std::string other = R"({"other":{"deviceId":"other","scopes":["operator.read"]}})";
  struct Case {
    const char* name;
    std::optional<std::string> identity;
    std::optional<std::string> paired;
    std::optional<std::string> pending;
    bool expected;
  };
  // A device is also found through a record's deviceId: under key "k", the id with blanks around
  // it still counts as paired. In the last case the stored id "stale" is in paired.json, but the
  // id derived from the key is not, so the result is true. An empty pending.json counts as
  // damaged, not as missing.
  const Case cases[] = {
      {"first start: no pairing files", own, std::nullopt, std::nullopt, true},
      {"only other devices", own, other, "{}", true},
      {"pairing files of another JSON type", own, "[]", "{}", false},
      {"paired under its id", own, R"({")" + id + R"(":{"deviceId":")" + id + R"(","scopes":["operator.read"]}})",
       std::nullopt, false},
      {"paired under another key", own, R"({"k":{"deviceId":" )" + id + R"( "}})", std::nullopt, false},
      {"a waiting request of its own", own, other,
       R"({"r1":{"requestId":"r1","deviceId":")" + id + R"(","scopes":["operator.write"]}})", false},
      {"paired file damaged", own, "{\"k\":", std::nullopt, false},
      {"pending file damaged", own, std::nullopt, "", false},
      {"no identity yet: the client makes a new one", std::nullopt, other, "{}", true},
      {"no identity yet, a pairing file damaged", std::nullopt, "{", std::nullopt, false},
      {"identity not JSON", "{", std::nullopt, std::nullopt, false},
      {"identity of another version", identity_with(id, kGatewayKeyPem, 2), std::nullopt, std::nullopt, false},
      {"identity without its private key", json{{"version", 1}, {"deviceId", id}, {"publicKeyPem", kGatewayKeyPem}}.dump(),
       std::nullopt, std::nullopt, false},
      {"identity with a key of another kind",
       identity_with(id, "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE6GpgxrA1eFcHM9CvVk6mk2mzkd/5\n"
                         "AZWTHjx8JvB58x6Ypp/5Go/XWU3TocD+d06a2iBxrnA22BMn66OWpfMC+Q==\n-----END PUBLIC KEY-----\n"),
       std::nullopt, std::nullopt, false},
      // The package goes by the key, not by the stored id: a stale id hides nothing.
      {"stored id stale, paired under the key's id", identity_with("stale", kGatewayKeyPem),
       R"({")" + id + R"(":{"deviceId":")" + id + R"("}})", std::nullopt, false},
      {"stored id stale, unknown", identity_with("stale", kGatewayKeyPem), R"({"stale":{"deviceId":"stale"}})",
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("identity/device.json", c.identity);
    put("devices/paired.json", c.paired);
    put("devices/pending.json", c.pending);
    EXPECT_EQ(backend_gateway_pairing_is_settled(), c.expected);
  }
  EXPECT_TRUE(logs().empty());
}

// Runs the same contents through each pairing file. Content that parses stays in place, even
// "[1]"; content that does not is moved to a new name beside the original, and the new path is
// returned.
TEST_F(PairingRecordsTest, UnreadablePairingFilesAreSetAsideAndKept) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool set_aside;
  };
  // The gateway reads any JSON value (another type counts as empty); only text that is not JSON
  // stops it.
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"an object", R"({"a":{"deviceId":"a"}})", false},
      {"another JSON type", "[1]", false},
      {"a string with a stray byte", "{\"a\":\"\xff\"}", false},
      {"cut short", "{\"a\":{\"deviceId\":", true},
      {"empty", "", true},
      {"zeros", std::string(16, '\0'), true},
  };
  for (const char* file : {"devices/paired.json", "devices/pending.json"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(file) + ": " + c.name);
      // Clears the copies kept by earlier cases as well as the other pairing file, so at most one
      // file can be set aside per round.
      fs::remove_all(data() / "devices");
      put(file, c.content);
      // Earlier rounds that set a file aside have logged it, and the check for empty logs below
      // must see only this round.
      clear_logs();
      const auto kept = set_aside_unreadable_pairing_files();
      if (!c.set_aside) {
        EXPECT_TRUE(kept.empty());
        // Holds both ways: a readable file is still there, and a missing one has not been created.
        EXPECT_EQ(fs::exists(data() / file), c.content.has_value());
        EXPECT_TRUE(logs().empty());
        continue;
      }
      // An ASSERT, because the lines below index kept[0], which would be undefined behaviour on an
      // empty list.
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_FALSE(fs::exists(data() / file));
      EXPECT_EQ(kept[0].parent_path(), (data() / file).parent_path());
      EXPECT_TRUE(kept[0].filename().string().starts_with(fs::path(file).filename().string() + ".broken-"));
      // Compares whole strings by length, so the case of 16 zero bytes must come back with all 16.
      EXPECT_EQ(read_file(kept[0]), *c.content) << "the damaged file is kept as it was";
      EXPECT_NE(logs().find("set aside as"), std::string::npos) << logs();
    }
  }
}

}  // namespace kestrimon::gateway_config::test
