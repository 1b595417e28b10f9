// The field mapping between the settings record, the gateway's configuration and the approvals
// file, the page's record reader and the approvals file's form on disk.
#include "agent_settings/security_model.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "app/data_dir.hpp"
#include "support/temp_dir.hpp"

using namespace kestrimon;
using namespace kestrimon::agent_settings;
using kestrimon::testing::TempDir;

namespace {

// A complete and valid record, built anew on each call. Tests can damage one field of their copy
// and know that this field alone causes the error.
json settings_value() {
  return json::parse(R"({
    "sandbox": {"mode": "non-main", "workspaceAccess": "ro"},
    "exec": {"host": "gateway", "security": "allowlist", "ask": "on-miss", "askFallback": "deny",
             "autoAllowSkills": false, "safeBins": ["jq", "cut"]},
    "elevated": {"enabled": false, "defaultLevel": "off", "allowFromConfigured": false},
    "approvals": {"forwardToChat": true}})");
}

// A failed read is reported without ending the test, and a default record is returned, so the
// caller never touches the value of a failed result.
SecuritySettings read_ok(const json& v) {
  auto s = read_security_settings(v);
  EXPECT_TRUE(s) << s.error();
  return s.value_or(SecuritySettings{});
}

// The override is global to the process, so it must not outlive the test. The destructor body runs
// before the member is destroyed, which means the override is cleared while the directory still
// exists.
struct DataDir {
  TempDir dir;
  DataDir() { app::set_data_dir_override(dir.path()); }
  ~DataDir() { app::set_data_dir_override(std::nullopt); }
};

}  // namespace

TEST(SecurityModel, DefaultsWithoutConfigurationOrApprovals) {
  // A null pointer stands for "no configuration at all". The approvals document has the same
  // content that load_exec_approvals gives for a missing file.
  const auto s = security_settings_from_config(nullptr, json{{"agents", json::object()}, {"version", 1}});
  // Comparing text also fixes the field order, which follows the record and isn't alphabetical.
  // These defaults are looser than settings_value() in places: elevated is enabled, ask is "off"
  // and skills are allowed automatically.
  EXPECT_EQ(to_json(s).dump(),
            R"({"sandbox":{"mode":"off","workspaceAccess":"rw"},)"
            R"("exec":{"host":"gateway","security":"allowlist","ask":"off","askFallback":"allowlist","autoAllowSkills":true,)"
            R"("safeBins":["jq","cut","uniq","head","tail","tr","wc"]},)"
            R"("elevated":{"enabled":true,"defaultLevel":"off","allowFromConfigured":false},)"
            R"("approvals":{"forwardToChat":true}})");
}

// Each row feeds one configuration and one approvals file through the mapping and looks at a
// single field, so a failure points at one rule.
TEST(SecurityModel, FieldMappingTable) {
  struct Case {
    const char* what;
    const char* config;     // JSON, or "" for none
    const char* approvals;  // JSON
    std::function<std::string(const SecuritySettings&)> field;
    std::string expected;
  };
  // Reducing each field to a string lets a single table cover enums, lists and booleans. For
  // security the stricter source wins, in the order deny, allowlist, full.
  auto sec = [](const SecuritySettings& s) { return std::string(text_name(s.exec.security)); };
  // For ask, the setting that asks more often wins: "always" with "off" gives "always", and "off"
  // with "on-miss" gives "on-miss". A blank value in the file counts as absent, so the
  // configuration decides.
  auto ask = [](const SecuritySettings& s) { return std::string(text_name(s.exec.ask)); };
  // An empty array is a deliberate choice and is kept, while a value that isn't an array brings
  // back the seven default tools. Duplicates survive reading, as in ["jq","jq"]; removing them is
  // left to normalize_security_settings.
  auto bins = [](const SecuritySettings& s) { return json(s.exec.safe_bins).dump(); };
  // True needs an object in which some list holds a real entry. [" ","bob"] and [42] count, ["
  // ",null,false] doesn't, and an array in place of the object doesn't either.
  auto from = [](const SecuritySettings& s) { return std::string(s.elevated.allow_from_configured ? "true" : "false"); };
  // Read from approvals.exec.enabled. Only the boolean false turns it off, so the text "false"
  // leaves the default of true in place.
  auto fwd = [](const SecuritySettings& s) { return std::string(s.approvals.forward_to_chat ? "true" : "false"); };
  // A silent configuration still takes part with its default: with "full" in the file alone, the
  // default "allowlist" is the stricter one and wins. Surrounding blanks are trimmed, but case
  // matters, so "Deny" and the number 3 count as unset and also give "allowlist". An unknown word
  // in the file is ignored instead of being treated as strict, which leaves the configured "full".
  const std::vector<Case> cases = {
      {"config full, file deny: stricter", R"({"tools":{"exec":{"security":"full"}}})", R"({"defaults":{"security":"deny"}})", sec, "deny"},
      {"config deny, file full: stricter", R"({"tools":{"exec":{"security":"deny"}}})", R"({"defaults":{"security":"full"}})", sec, "deny"},
      {"config full, file silent", R"({"tools":{"exec":{"security":"full"}}})", "{}", sec, "full"},
      {"config silent, file full", "", R"({"defaults":{"security":"full"}})", sec, "allowlist"},
      {"blanks around deny", R"({"tools":{"exec":{"security":"  deny\t"}}})", "{}", sec, "deny"},
      {"capital Deny", R"({"tools":{"exec":{"security":"Deny"}}})", "{}", sec, "allowlist"},
      {"a number", R"({"tools":{"exec":{"security":3}}})", "{}", sec, "allowlist"},
      {"file unknown falls to config", R"({"tools":{"exec":{"security":"full"}}})", R"({"defaults":{"security":"most"}})", sec, "full"},
      {"approvals an array", R"({"tools":{"exec":{"security":"full","ask":"always"}}})", "[1,2]", sec, "full"},
      {"ask: config always, file off", R"({"tools":{"exec":{"ask":"always"}}})", R"({"defaults":{"ask":"off"}})", ask, "always"},
      {"ask: config off, file on-miss", R"({"tools":{"exec":{"ask":"off"}}})", R"({"defaults":{"ask":"on-miss"}})", ask, "on-miss"},
      {"ask: file blank falls to config", R"({"tools":{"exec":{"ask":"on-miss"}}})", R"({"defaults":{"ask":" "}})", ask, "on-miss"},
      {"safeBins empty array", R"({"tools":{"exec":{"safeBins":[]}}})", "{}", bins, "[]"},
      {"safeBins trimmed, others dropped, duplicates kept", R"({"tools":{"exec":{"safeBins":[" jq ",3,"","jq"]}}})", "{}", bins, R"(["jq","jq"])"},
      {"safeBins not an array", R"({"tools":{"exec":{"safeBins":"jq"}}})", "{}", bins, R"(["jq","cut","uniq","head","tail","tr","wc"])"},
      {"allowFrom with an empty list", R"({"tools":{"elevated":{"allowFrom":{"telegram":[]}}}})", "{}", from, "false"},
      {"allowFrom with blank strings and nulls", R"({"tools":{"elevated":{"allowFrom":{"a":[" ",null,false]}}}})", "{}", from, "false"},
      {"allowFrom with a name", R"({"tools":{"elevated":{"allowFrom":{"a":[" ","bob"]}}}})", "{}", from, "true"},
      {"allowFrom with a number", R"({"tools":{"elevated":{"allowFrom":{"a":[42]}}}})", "{}", from, "true"},
      {"allowFrom an array", R"({"tools":{"elevated":{"allowFrom":["bob"]}}})", "{}", from, "false"},
      {"forwardToChat false", R"({"approvals":{"exec":{"enabled":false}}})", "{}", fwd, "false"},
      {"forwardToChat the string false", R"({"approvals":{"exec":{"enabled":"false"}}})", "{}", fwd, "true"},
  };
  for (const auto& c : cases) {
    // The empty string marks "no configuration" and has to become a null pointer, not an empty
    // document. The parsed value is a local of the loop body so that the pointer stays valid
    // during the call.
    const json config = *c.config ? json::parse(c.config) : json();
    const auto s = security_settings_from_config(*c.config ? &config : nullptr, json::parse(c.approvals));
    EXPECT_EQ(c.field(s), c.expected) << c.what;
  }
}

TEST(SecurityModel, OtherFieldsReadFromTheirPaths) {
  // The paths don't mirror the record: the default elevated level sits under agents.defaults
  // beside the sandbox, while the elevated switch sits under tools. The blanks in " all " show
  // that trimming applies to the sandbox mode too.
  const json config = json::parse(R"({
    "agents": {"defaults": {"sandbox": {"mode": " all ", "workspaceAccess": "none"}, "elevatedDefault": "ask"}},
    "tools": {"exec": {"host": "node"}, "elevated": {"enabled": false}}})");
  // These two fields come from the approvals file, not from the configuration, which is why the
  // configuration above doesn't mention them.
  const json file = json::parse(R"({"defaults": {"askFallback": "full", "autoAllowSkills": false}})");
  const auto s = security_settings_from_config(&config, file);
  EXPECT_EQ(s.sandbox.mode, SandboxMode::All);
  EXPECT_EQ(s.sandbox.workspace_access, WorkspaceAccess::None);
  EXPECT_EQ(s.exec.host, ExecHost::Node);
  EXPECT_EQ(s.exec.ask_fallback, ExecSecurity::Full);
  EXPECT_FALSE(s.exec.auto_allow_skills);
  EXPECT_FALSE(s.elevated.enabled);
  EXPECT_EQ(s.elevated.default_level, ElevatedLevel::Ask);
}

TEST(SecurityModel, PageRecordReader) {
  // Wrapping the output in json drops the record's own field order, so only the content is
  // compared.
  EXPECT_EQ(json(to_json(read_ok(settings_value()))), settings_value()) << "read and written back unchanged";
  const auto s = read_ok(settings_value());
  EXPECT_EQ(s.sandbox.mode, SandboxMode::NonMain);
  EXPECT_EQ(s.exec.safe_bins, (std::vector<std::string>{"jq", "cut"}));

  struct Bad {
    const char* what;
    std::function<void(json&)> change;
    std::string error;
  };
  // This reader is stricter than the configuration mapping: " off" and "Off" are errors here, not
  // trimmed or replaced by a default. Messages give the path, down to the index in
  // `exec.safeBins[1]`, and the type or the allowed words, but never the value sent, since that
  // could be a secret pasted into the wrong field.
  const std::vector<Bad> bad = {
      {"missing field", [](json& v) { v["exec"].erase("askFallback"); }, "missing field `askFallback` at `exec`"},
      {"missing record", [](json& v) { v.erase("approvals"); }, "missing field `approvals`"},
      {"unknown variant, secret not echoed", [](json& v) { v["exec"]["ask"] = "sk-SECRET"; },
       "unknown variant at `exec.ask`, expected one of `off`, `on-miss` or `always`"},
      {"no trimming", [](json& v) { v["sandbox"]["mode"] = " off"; },
       "unknown variant at `sandbox.mode`, expected one of `off`, `non-main` or `all`"},
      {"case-sensitive", [](json& v) { v["elevated"]["defaultLevel"] = "Off"; },
       "unknown variant at `elevated.defaultLevel`, expected one of `off`, `on`, `ask` or `full`"},
      {"boolean as text", [](json& v) { v["exec"]["autoAllowSkills"] = "true"; },
       "invalid type: string, expected a boolean at `exec.autoAllowSkills`"},
      {"safeBins not strings", [](json& v) { v["exec"]["safeBins"] = json::array({"jq", 1}); },
       "invalid type: integer, expected a string at `exec.safeBins[1]`"},
      {"record not an object", [](json& v) { v["elevated"] = 3; },
       "invalid type: integer, expected struct SecurityElevatedSettings at `elevated`"},
      {"whole value", [](json& v) { v = json::array(); }, "invalid type: sequence, expected struct SecuritySettings"},
  };
  for (const auto& b : bad) {
    json v = settings_value();
    // The change is made to a fresh record, so faults from earlier rows don't add up and hide the
    // one being tested.
    b.change(v);
    auto r = read_security_settings(v);
    ASSERT_FALSE(r) << b.what;
    EXPECT_EQ(r.error(), b.error) << b.what;
  }
  // Unknown keys are ignored.
  json extra = settings_value();
  // One unknown key goes inside a record and one at the top, because both levels must tolerate
  // them.
  extra["exec"]["whatever"] = 1;
  extra["more"] = true;
  EXPECT_TRUE(read_security_settings(extra));
}

TEST(SecurityModel, NormalisationCleansSafeToolsAndPinsTheHost) {
  SecuritySettings s;
  // Node is a valid value for the record, yet normalisation replaces it with the gateway.
  s.exec.host = ExecHost::Node;
  // Entries are trimmed first and compared afterwards, so " jq " and "jq" become one, as do "cut"
  // and "cut ". Blank entries disappear, the first occurrence fixes the order, and "Jq" stays
  // because the comparison respects case.
  s.exec.safe_bins = {" jq ", "", "cut", "jq", "  ", "cut ", "Jq"};
  const auto n = normalize_security_settings(s);
  EXPECT_EQ(n.exec.host, ExecHost::Gateway);
  EXPECT_EQ(n.exec.safe_bins, (std::vector<std::string>{"jq", "cut", "Jq"}));
}

TEST(SecurityModel, ApplyToConfigWritesOnlyItsPaths) {
  // Here tools.exec is text, so it has to be replaced by an object before its fields can be set.
  // The token and tools.web are neighbours that must come through untouched.
  json config = json::parse(R"({"gateway":{"auth":{"token":"keep-me"}},"tools":{"exec":"oops","web":{"x":1}},
                               "approvals":{"exec":{"enabled":true}}})");
  SecuritySettings s = read_ok(settings_value());
  // Both values are chosen to differ from the configuration, to prove that they aren't written to
  // it: no allowFrom appears, and approvals.exec.enabled stays true although forwarding is false
  // in the record.
  s.elevated.allow_from_configured = true;
  s.approvals.forward_to_chat = false;
  apply_security_settings_to_config(config, s);
  // askFallback and autoAllowSkills are absent from the expected text, because they are kept in
  // the approvals file.
  EXPECT_EQ(config.dump(),
            R"({"agents":{"defaults":{"elevatedDefault":"off","sandbox":{"mode":"non-main","workspaceAccess":"ro"}}},)"
            R"("approvals":{"exec":{"enabled":true}},"gateway":{"auth":{"token":"keep-me"}},)"
            R"("tools":{"elevated":{"enabled":false},"exec":{"ask":"on-miss","host":"gateway","safeBins":["jq","cut"],)"
            R"("security":"allowlist"},"web":{"x":1}}})");
}

TEST(SecurityModel, PathSetters) {
  json doc = json::parse(R"({"a":{"b":5,"keep":1},"z":[1]})");
  // The number at "b" is in the way of the path and is replaced by an object, while its sibling
  // "keep" is left alone.
  ensure_object_at_path(doc, {"a", "b", "c"});
  EXPECT_EQ(doc.dump(), R"({"a":{"b":{"c":{}},"keep":1},"z":[1]})");
  // An array on the path is replaced as well, so its old content [1] is lost. Callers must not
  // point a path through an array that they want to keep.
  set_text_at_path(doc, {"z", "t"}, "v");
  set_bool_at_path(doc, {"a", "keep"}, false);
  EXPECT_EQ(doc.dump(), R"({"a":{"b":{"c":{}},"keep":false},"z":{"t":"v"}})");
  // The same rule holds for the document itself: a bare number becomes an object before the key is
  // set.
  json top = 3;
  set_text_at_path(top, {"k"}, "v");
  EXPECT_EQ(top.dump(), R"({"k":"v"})");
}

TEST(SecurityModel, ApprovalsDocumentOnSave) {
  DataDir data;
  const SecuritySettings s = read_ok(settings_value());
  // The socket path that is filled in when the document has none. It depends on the data
  // directory, so the override above must already be in place.
  const std::string socket = (data.dir.path() / ".openclaw" / "exec-approvals.sock").string();

  struct Case {
    const char* what;
    const char* before;
    std::function<void(const json&)> check;
  };
  // Matches 64 lowercase hex digits, the text form of 32 bytes. Only the shape can be checked,
  // since the token differs each time.
  const std::regex token64("[0-9a-f]{64}");
  const std::vector<Case> cases = {
      {"an array becomes an object with only our members", "[1,2]",
       [&](const json& d) {
         // The four members are agents, defaults, socket and version; nothing of the old array is
         // carried over.
         EXPECT_EQ(d.size(), 4u);
         EXPECT_EQ(d["agents"], json::object());
         EXPECT_EQ(d["socket"]["path"], socket);
         EXPECT_TRUE(std::regex_match(d["socket"]["token"].get<std::string>(), token64));
       }},
      {"blanks around a kept token and path are dropped", R"({"socket":{"path":" /run/x.sock ","token":"  tok  ","mode":1}})",
       [&](const json& d) {
         // A token that is already there must be kept, apart from its blanks, and the unknown
         // member "mode" survives beside it.
         EXPECT_EQ(d["socket"].dump(), R"({"mode":1,"path":"/run/x.sock","token":"tok"})");
       }},
      {"a blank token is made anew", R"({"socket":{"token":"  "}})",
       [&](const json& d) { EXPECT_TRUE(std::regex_match(d["socket"]["token"].get<std::string>(), token64)); }},
      {"agents as an array stays, other members stay", R"({"agents":["x"],"version":7,"other":{"a":1},"defaults":{"extra":true}})",
       [&](const json& d) {
         // Only a document that isn't an object is rebuilt. An existing agents value stays even
         // when it is an array, whereas version is overwritten, here from 7 to 1.
         EXPECT_EQ(d["agents"], json::array({"x"}));
         EXPECT_EQ(d["version"], 1);
         EXPECT_EQ(d["other"]["a"], 1);
         // Our four fields are merged into the existing defaults, so the foreign member "extra"
         // remains.
         EXPECT_EQ(d["defaults"].dump(),
                   R"({"ask":"on-miss","askFallback":"deny","autoAllowSkills":false,"extra":true,"security":"allowlist"})");
       }},
  };
  for (const auto& c : cases) {
    json d = json::parse(c.before);
    apply_security_settings_to_approvals(d, s);
    // The expectations sit in lambdas shared by one loop, so the trace is what tells which row
    // failed.
    SCOPED_TRACE(c.what);
    c.check(d);
  }
  // Two fresh tokens differ.
  json a = json::object(), b = json::object();
  apply_security_settings_to_approvals(a, s);
  apply_security_settings_to_approvals(b, s);
  EXPECT_NE(a["socket"]["token"], b["socket"]["token"]);
}

TEST(SecurityModel, ApprovalsFileBytesAndLoading) {
  DataDir data;
  const fs::path path = exec_approvals_path();
  EXPECT_EQ(path, data.dir.path() / ".openclaw" / "exec-approvals.json");

  // Missing: a fresh document.
  auto missing = load_exec_approvals();
  ASSERT_TRUE(missing) << missing.error();
  // A missing file is a normal first start and must not be confused with a damaged one, though
  // both give the same fresh document.
  EXPECT_FALSE(missing->broken);
  EXPECT_EQ(missing->document.dump(), R"({"agents":{},"version":1})");

  // The members are listed out of order on purpose: the expected bytes have sorted keys, an indent
  // of two and a final newline.
  json doc = {{"version", 1}, {"defaults", {{"security", "deny"}}}, {"agents", json::object()}};
  ASSERT_TRUE(write_json_file(path, doc));
  EXPECT_EQ(kestrimon::testing::read_file(path),
            "{\n  \"agents\": {},\n  \"defaults\": {\n    \"security\": \"deny\"\n  },\n  \"version\": 1\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves just the permission bits: read and write for the owner, nothing for anyone
  // else.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds the socket token";
  auto loaded = load_exec_approvals();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->document, doc);

  // Valid JSON of another type comes back as it is; broken JSON is flagged, not failed.
  kestrimon::testing::write_file(path, "[1]");
  EXPECT_EQ(load_exec_approvals()->document, json::array({1}));
  // Text cut off in the middle. The load still succeeds with a fresh document, and the flag is the
  // only way for a caller to learn that the content on disk was not read.
  kestrimon::testing::write_file(path, "{\"agents\": {\"main\": ");
  auto broken = load_exec_approvals();
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->broken);
  EXPECT_EQ(broken->document.dump(), R"({"agents":{},"version":1})");

  // Anything but a missing file fails the load.
  fs::remove(path);
  // A directory in the file's place exists but can't be read as a file. Unlike removed
  // permissions, this also fails when the tests run as root.
  fs::create_directory(path);
  auto unreadable = load_exec_approvals();
  ASSERT_FALSE(unreadable);
  // Only the start is compared, because the rest of the message describes the underlying error and
  // its wording isn't fixed here.
  EXPECT_TRUE(unreadable.error().starts_with("failed to read " + path.string() + ": ")) << unreadable.error();
}

TEST(SecurityModel, ConfigSnapshotReader) {
  auto full = read_config_snapshot(json::parse(R"({"path":"/p","hash":"","config":{"a":1},"raw":null})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->path, "/p");
  // An empty hash is still a hash: it must come back as present and empty, not as absent.
  EXPECT_EQ(full->hash, "");
  EXPECT_EQ(full->config, json({{"a", 1}}));
  auto empty = read_config_snapshot(json::parse(R"({"path":null,"config":null})"));
  ASSERT_TRUE(empty);
  // For the optional fields null and missing mean the same, here null for path and config and no
  // hash at all.
  EXPECT_FALSE(empty->path || empty->hash || empty->config);
  // Null is accepted for a field but not for the whole snapshot, and a hash of the wrong type is
  // an error instead of being treated as absent.
  EXPECT_EQ(read_config_snapshot(json(nullptr)).error(), "invalid type: null, expected struct OpenClawConfigSnapshot");
  EXPECT_EQ(read_config_snapshot(json::parse(R"({"hash":5})")).error(), "invalid type: integer, expected a string at `hash`");
}
