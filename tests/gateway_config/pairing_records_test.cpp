// The read-only queries over the gateway's pairing files.
#include "fixture.hpp"

namespace kestrimon::gateway_config::test {

class PairingRecordsTest : public DataDirTest {
 protected:
  void put(const char* relative, const std::optional<std::string>& content) {
    const fs::path p = data() / relative;
    fs::remove(p);
    if (content) write_file(p, *content);
  }
};

TEST_F(PairingRecordsTest, OperatorScopes) {
  struct Case {
    const char* name;
    std::optional<std::string> auth;
    bool expected;
  };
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
  EXPECT_TRUE(logs().empty());
}

TEST_F(PairingRecordsTest, OwnPendingRequest) {
  const std::string own = R"({"deviceId":" dev-1 ","publicKey":"x"})";
  const std::string match = R"({"requestId":"r-a","deviceId":"dev-1","clientId":"gateway-client",
      "scopes":["operator.write"]})";
  struct Case {
    const char* name;
    std::optional<std::string> device;
    std::optional<std::string> pending;
    std::optional<std::string> expected;
  };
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("identity/device.json", c.device);
    put("devices/pending.json", c.pending);
    EXPECT_EQ(find_own_pending_pair_request(), c.expected);
  }
  EXPECT_TRUE(logs().empty());
}

}  // namespace kestrimon::gateway_config::test
