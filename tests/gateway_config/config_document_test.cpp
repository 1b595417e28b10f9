// The configuration document: layout, normalisation, merging, rewriting, the token readers.
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <latch>
#include <set>
#include <regex>
#include <thread>

#include "app/product.hpp"
#include "core/async.hpp"
#include "fixture.hpp"
#include "gateway_config/detail.hpp"
#include "gateway_protocol/device_identity.hpp"

namespace kestrimon::gateway_config::test {
namespace {

const std::string kGolden = GATEWAY_CONFIG_GOLDEN_DIR;

// regex_match has to cover the whole string: exactly 48 lower-case hex digits pass, while 47, 49
// or one capital letter fail.
bool is_hex_token(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{48}")); }

// Writes the given values, not the choice held in memory, into the data folder's file; no path is
// passed, so the fixture's override decides where it lands. block_on waits for the write, so a
// test may read the file right after.
Status write_user(const ModelConfig& m) {
  return async::block_on(write_user_config(m.provider_key, m.model_id, m.model_name, m.api_key, m.base_url));
}

// Counterpart of write_user: the caller names the folder, the model values come from the choice in
// memory (see apply_model_config), and the result is the token that went into the file.
Result<std::string> refresh(const fs::path& dir) { return async::block_on(refresh_gateway_config(dir)); }

}  // namespace

// Compares bytes, not parsed values, so member order, indentation and escaping count as well. That
// is why the inputs carry surrounding blanks, non-ASCII letters, a quote, a backslash, a tab and a
// control character.
TEST(ConfigDocument, BuiltDocumentMatchesGoldenBytes) {
  json doc = build_gateway_config("/home/user/.kestrimon/workspace", "3f9c0a5e7b21d4c8e6f0a9b3c5d7e1f2a4b6c8d0e2f4a6b8",
                                  " bq ", "vendor/模型 v2/beta ", "  ", " sk-\"q\"\\x\ty\x1f ",
                                  " https://api.example.com/v1 ", kFullSystemPrompt);
  EXPECT_EQ(dump_pretty(doc), read_file(kGolden + "/built_document.json"));
}

TEST(ConfigDocument, MergedDocumentMatchesGoldenBytes) {
  // Members of the old file in no particular order, an unknown top-level key, kept and rebuilt sections.
  const json old = json::parse(R"({"tools":{"exec":{"security":"full"}},"wizard":{"lastRunAt":"x"},
      "approvals":{"exec":{"enabled":false}},"agents":{"defaults":{"sandbox":{"mode":"all"},"maxConcurrent":2}},
      "channels":{"feishu":{"appId":"cli_1","enabled":true}},"gateway":{"port":1},"models":{"providers":{"old":{}}}})");
  json doc = build_gateway_config("/w", "tok", "custom", "m-1", "M One", "", "");
  merge_config_sections(old, doc);
  EXPECT_EQ(dump_pretty(doc), read_file(kGolden + "/merged_document.json"));
}

TEST(ConfigDocument, HeartbeatStaysOffOverAnOlderFile) {
  // Whatever interval an older file asked for, the rewrite keeps the heartbeat switched off and
  // the file's other heartbeat members as they were.
  for (const char* every : {"30m", "1s", "", "0m"}) {
    SCOPED_TRACE(every);
    const json old = {{"agents", {{"defaults", {{"heartbeat", {{"every", every}, {"target", "none"}}}}}}}};
    json doc = build_gateway_config("/w", "tok", "bq", "m", "", "", "");
    merge_config_sections(old, doc);
    // The parentheses around the json value are needed: the preprocessor does not treat braces as
    // grouping, so the bare commas would split the macro's arguments.
    EXPECT_EQ(doc["agents"]["defaults"]["heartbeat"], (json{{"every", "0m"}, {"target", "none"}}));
  }
}

// Shows how provider, model id and name are cleaned before they go into the document. The model id
// loses what stands before its first slash, so "a/b/c" becomes "b/c"; a blank name takes the
// cleaned id; a blank provider becomes "bq". An id with nothing left, such as "vendor/   ", counts
// as no model.
TEST(ConfigDocument, NormalisesModelInputs) {
  struct Case {
    const char* provider;
    const char* model_id;
    const char* model_name;
    std::optional<std::string> primary;  // nothing: no model section, no provider
    std::string member;
    std::string id;
    std::string name;
  };
  const Case cases[] = {
      {" bq ", "vendor/m1", "", "bq/m1", "bq", "m1", "m1"},
      {"", "m", "", "bq/m", "bq", "m", "m"},
      {"\u3000", "a/b/c", " Named ", "bq/b/c", "bq", "b/c", "Named"},
      {"custom", " plain ", "名字", "custom/plain", "custom", "plain", "名字"},
      {"p/q~1", "m", "", "p/q~1/m", "p/q~1", "m", "m"},
      {"x", "", "n", std::nullopt, "", "", ""},
      {"x", "vendor/   ", "n", std::nullopt, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " | " + c.model_id);
    json doc = build_gateway_config("/w", "t", c.provider, c.model_id, c.model_name, " k ", " u ");
    const json& providers = doc["models"]["providers"];
    // Without a model the provider is left out too: `providers` must be an empty object, not
    // missing, and `model` must be absent so that a later merge can keep the old one.
    if (!c.primary) {
      EXPECT_FALSE(doc["agents"]["defaults"].contains("model"));
      EXPECT_EQ(providers, json::object());
      continue;
    }
    EXPECT_EQ(doc["agents"]["defaults"]["model"]["primary"], *c.primary);
    ASSERT_EQ(providers.size(), 1u);
    // An ASSERT, because operator[] on a const json requires the key to exist; going on without
    // the member would be undefined behaviour and not a failed test.
    ASSERT_TRUE(providers.contains(c.member));
    const json& p = providers[c.member];
    EXPECT_EQ(p["apiKey"], "k");
    EXPECT_EQ(p["baseUrl"], "u");
    EXPECT_EQ(p["models"][0]["id"], c.id);
    EXPECT_EQ(p["models"][0]["name"], c.name);
  }
}

// The rows merge an old file into a document built for "custom/m". Sections such as channels and
// tools are carried over, forced values are put back on top, gateway, models and session come from
// the new document alone, and unknown top-level keys are lost.
TEST(ConfigDocument, MergeRules) {
  struct Case {
    const char* name;
    const char* old_doc;
    std::function<void(const json&)> check;
  };
  const Case cases[] = {
      {"kept sections survive", R"({"channels":{"feishu":{"appId":"a"}},
          "plugins":{"entries":{"openclaw-weixin":{"enabled":true}},"slots":{"memory":"qmd"}},
          "tools":{"exec":{"security":"full"}},"approvals":{"exec":{"enabled":false}},"skills":{"x":null}})",
       [](const json& d) {
         EXPECT_EQ(d["channels"]["feishu"]["appId"], "a");
         EXPECT_EQ(d["plugins"]["entries"]["openclaw-weixin"]["enabled"], true);
         EXPECT_EQ(d["tools"]["exec"]["security"], "full");
         EXPECT_EQ(d["approvals"]["exec"]["enabled"], false);
         EXPECT_TRUE(d["skills"].contains("x"));  // nulls of the old file survive too
         EXPECT_EQ(d["skills"]["install"]["nodeManager"], "npm");
       }},
      {"forced values win", R"({"plugins":{"slots":{"memory":"qmd"}},"messages":{"ackReactionScope":"all","x":1},
          "agents":{"defaults":{"maxConcurrent":9,"workspace":"/old"}}})",
       [](const json& d) {
         EXPECT_EQ(d["plugins"]["slots"]["memory"], "none");
         EXPECT_EQ(d["messages"]["ackReactionScope"], "group-mentions");
         EXPECT_EQ(d["messages"]["x"], 1);
         EXPECT_EQ(d["agents"]["defaults"]["maxConcurrent"], 4);
         EXPECT_EQ(d["agents"]["defaults"]["workspace"], "/w");
       }},
      {"rebuilt sections replaced whole", R"({"gateway":{"port":1234,"auth":{"password":"p"},
          "controlUi":{"allowedOrigins":["*"]}},"models":{"providers":{"old":{}}},"session":{"x":1}})",
       [](const json& d) {
         EXPECT_EQ(d["gateway"]["port"], product::kGatewayPort);
         EXPECT_FALSE(d["gateway"]["auth"].contains("password"));
         // An old file's "any origin" goes: only the gateway's own pages may use the token.
         EXPECT_EQ(d["gateway"]["controlUi"]["allowedOrigins"],
                   json::array({fmt::format("http://127.0.0.1:{}", product::kGatewayPort),
                                 fmt::format("http://localhost:{}", product::kGatewayPort)}));
         EXPECT_FALSE(d["models"]["providers"].contains("old"));
         EXPECT_EQ(d["session"], json({{"dmScope", "per-channel-peer"}}));
       }},
      {"unknown top-level keys dropped", R"({"wizard":{"a":1},"meta":2})",
       [](const json& d) {
         EXPECT_FALSE(d.contains("wizard"));
         EXPECT_FALSE(d.contains("meta"));
       }},
      {"old agents of another type replaced", R"({"agents":"x","tools":[1]})",
       [](const json& d) {
         EXPECT_TRUE(d["agents"].is_object());
         EXPECT_EQ(d["tools"], json::array({1}));  // copied whatever its type
       }},
      {"old defaults keep their extra members", R"({"agents":{"defaults":{"sandbox":{"mode":"all"},
          "model":{"primary":"old/x"}},"list":[1]}})",
       [](const json& d) {
         EXPECT_EQ(d["agents"]["defaults"]["sandbox"]["mode"], "all");
         EXPECT_EQ(d["agents"]["defaults"]["model"]["primary"], "custom/m");
         EXPECT_EQ(d["agents"]["list"], json::array({1}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = build_gateway_config("/w", "t", "custom", "m", "", "", "");
    merge_config_sections(json::parse(c.old_doc), doc);
    c.check(doc);
  }
}

// An empty model id makes the build leave out `model`, so nothing in the new document competes
// with the old primary "bq/m" and the merge lets it through. The "models" section is rebuilt all
// the same: the old "x" disappears.
TEST(ConfigDocument, MergeKeepsOldPrimaryWhenNoModelIsChosen) {
  json doc = build_gateway_config("/w", "t", "bq", "", "", "", "");
  merge_config_sections(json::parse(R"({"agents":{"defaults":{"model":{"primary":"bq/m"}}},"models":{"x":1}})"), doc);
  EXPECT_EQ(doc["agents"]["defaults"]["model"]["primary"], "bq/m");
  EXPECT_EQ(doc["models"], json({{"mode", "merge"}, {"providers", json::object()}}));
}

TEST(ConfigDocument, MergeOfNonObjectsDoesNothing) {
  json target = json::array({1});
  merge_json_objects(target, json({{"a", 1}}));
  EXPECT_EQ(target, json::array({1}));
  json doc = build_gateway_config("/w", "t", "", "", "", "", "");
  const json before = doc;
  // The old document is an array whose first element looks like a config. The merge must not look
  // inside it, so the document stays equal to the copy taken before.
  merge_config_sections(json::array({json({{"channels", {{"a", 1}}}})}), doc);
  EXPECT_EQ(doc, before);
}

class WriteConfigTest : public DataDirTest {};

TEST_F(WriteConfigTest, UnusableOldFilesAreKeptAsideAndReplaced) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool moved_folder;
  };
  // The rows fail at different stages: cut-off JSON, valid JSON with the wrong top level, a lone
  // 0xE9 byte that is no valid UTF-8, and a folder standing where the file should be.
  const Case cases[] = {
      {"not JSON", [](const fs::path& p) { write_file(p, "{\"channels\": {\"feishu\": "); }, false},
      {"an array", [](const fs::path& p) { write_file(p, "[{\"channels\":{}}]"); }, false},
      {"not UTF-8", [](const fs::path& p) { write_file(p, "{\"a\":\"\xE9\"}"); }, false},
      {"a folder", [](const fs::path& p) { write_file(p / "inner.txt", "keep me"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's config and kept copy, so that exactly one copy can be expected
    // below. files_starting has finished its directory walk before anything is deleted, and
    // remove_all also copes with a folder that still holds a file.
    for (const auto& old : files_starting(".openclaw.json")) fs::remove_all(old);
    c.make(config_path());
    const std::string before = fs::is_regular_file(config_path()) ? read_file(config_path()) : "";

    ASSERT_TRUE(write_user({"custom", "m", "", "k", "u"}));

    json doc = config();
    EXPECT_EQ(doc["agents"]["defaults"]["model"]["primary"], "custom/m");
    EXPECT_EQ(doc["channels"], json::object());
    auto kept = files_starting(".openclaw.json.broken-");
    ASSERT_EQ(kept.size(), 1u);
    if (c.moved_folder) {
      EXPECT_EQ(read_file(kept[0] / "inner.txt"), "keep me");
    } else {
      EXPECT_EQ(read_file(kept[0]), before);
    }
    EXPECT_NE(logs().find("Unusable old config kept as"), std::string::npos);
  }
}

TEST_F(WriteConfigTest, ValidOldFileIsMergedWithoutCopy) {
  write_file(config_path(), R"({"channels":{"feishu":{"appId":"a"}},"other":1})");
  ASSERT_TRUE(write_user({"bq", "m", "", "", ""}));
  EXPECT_EQ(config()["channels"]["feishu"]["appId"], "a");
  EXPECT_FALSE(config().contains("other"));
  EXPECT_TRUE(files_starting(".openclaw.json.broken-").empty());
  EXPECT_NE(logs().find("[OpenClaw] Config updated at: " + config_path().string()), std::string::npos);
}

TEST_F(WriteConfigTest, PromptFollowsTheLastWriter) {
  ASSERT_TRUE(write_user({"bq", "m", "", "", ""}));
  EXPECT_EQ(config()["agents"]["defaults"]["compaction"]["memoryFlush"]["systemPrompt"], kFullSystemPrompt);
  ASSERT_TRUE(refresh(data()));
  EXPECT_EQ(config()["agents"]["defaults"]["compaction"]["memoryFlush"]["systemPrompt"], kShortSystemPrompt);
  ASSERT_TRUE(write_user({"bq", "m", "", "", ""}));
  EXPECT_EQ(config()["agents"]["defaults"]["compaction"]["memoryFlush"]["systemPrompt"], kFullSystemPrompt);
}

TEST_F(WriteConfigTest, AWriteTellsWhetherTheGatewayReloadsItsModelSettings) {
  // The gateway reloads its model settings for a change under `models` or the default model; a
  // model change waits for that reload, so it must not be told of one the write did not cause.
  struct Step {
    const char* name;
    // An empty function means that the row needs no preparation; calling it would throw
    // std::bad_function_call, hence the test before the call.
    std::function<void()> before;
    ModelConfig values;
    bool changed;
  };
  const ModelConfig first{"bq", "m", "M", "k", "http://127.0.0.1:9/v1"};
  // The rows share one file and build on each other, so their order matters: after "a new key" the
  // file holds "k2", and "a new address" differs from it just in the port, 9 to 8. Each of the
  // last five rows changes a single field and must report true.
  const Step steps[] = {
      {"the first write", {}, first, true},
      {"the same values again", {}, first, false},
      {"the same values, blanks around them", {}, {"bq", " m ", "M", " k ", " http://127.0.0.1:9/v1 "}, false},
      {"only the start's short prompt before",
       [&] {
         // refresh writes the choice in memory, which the fixture left without a model. Without
         // this line it would drop the provider entry, and the write that follows would rightly
         // report a change.
         apply_model_config(first);
         ASSERT_TRUE(refresh(data()));
       },
       first, false},
      {"a channel written meanwhile",
       [&] {
         json doc = config();
         doc["channels"]["feishu"] = {{"appId", "a"}};
         write_file(config_path(), doc.dump());
       },
       first, false},
      {"a new key", {}, {"bq", "m", "M", "k2", "http://127.0.0.1:9/v1"}, true},
      {"a new address", {}, {"bq", "m", "M", "k2", "http://127.0.0.1:8/v1"}, true},
      {"a new name", {}, {"bq", "m", "M2", "k2", "http://127.0.0.1:8/v1"}, true},
      {"another model", {}, {"bq", "m2", "M2", "k2", "http://127.0.0.1:8/v1"}, true},
      {"another provider", {}, {"custom", "m2", "M2", "k2", "http://127.0.0.1:8/v1"}, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.before) step.before();
    // Two layers: `changed` itself tells whether the write succeeded, `*changed` whether the model
    // settings differ from those in the file before. The flag exists only after success, hence the
    // ASSERT in between.
    auto changed = async::block_on(detail::write_user_config_file(step.values));
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(*changed, step.changed);
  }
}

TEST_F(WriteConfigTest, RefreshWritesCurrentChoiceAndReturnsTheWrittenToken) {
  apply_model_config({"custom", "vendor/m2", "", " secret-key ", "http://127.0.0.1:9/v1"});
  const fs::path dir = data() / "nested" / "cfg";
  auto token = refresh(dir);
  ASSERT_TRUE(token) << token.error();
  EXPECT_TRUE(is_hex_token(*token));
  json doc = json::parse(read_file(dir / ".openclaw.json"));
  EXPECT_EQ(doc["gateway"]["auth"]["token"], *token);
  EXPECT_EQ(doc["agents"]["defaults"]["workspace"], (dir / "workspace").string());
  EXPECT_EQ(doc["models"]["providers"]["custom"]["apiKey"], "secret-key");
  EXPECT_EQ(doc["models"]["providers"]["custom"]["models"][0]["id"], "m2");

  struct stat st {};
  ASSERT_EQ(::stat((dir / ".openclaw.json").c_str(), &st), 0);
  // The mask strips the file type bits. 0600 leaves reading and writing to the owner alone, as the
  // file holds the token and the API key in plain text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(logs().find("[OpenClaw] Config written to: " + (dir / ".openclaw.json").string()), std::string::npos);

  // The token stays the same across rewrites, and neither it nor the key reaches the log.
  auto again = refresh(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *token);
  EXPECT_EQ(logs().find(*token), std::string::npos);
  EXPECT_EQ(logs().find("secret-key"), std::string::npos);
}

// A regular file stands where a parent folder would have to be, so creation fails whatever rights
// the test runs with; taking away permissions would not stop a root user. Both entry points must
// report it with the same prefix.
TEST_F(WriteConfigTest, FolderThatCannotBeCreatedFails) {
  write_file(data() / "blocker", "a file");
  auto r = refresh(data() / "blocker" / "cfg");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create config dir: ")) << r.error();

  app::set_data_dir_override(data() / "blocker" / "data");
  auto w = write_user({"bq", "m", "", "", ""});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("Failed to create config dir: ")) << w.error();
}

// Writers of two kinds and a reader share one file. Even-numbered writers store a user's model,
// odd ones refresh, so their cycles of reading the old file, merging and replacing it interleave.
// A lost section, a half-written file or a second token would show up in `bad` or in the set.
TEST_F(WriteConfigTest, ParallelWritersAndReadersAlwaysSeeAWholeFileWithKeptSections) {
  // No token yet: the first writers race to choose one, and all of them must end up with the same.
  write_file(config_path(), R"({"channels":{"feishu":{"appId":"a"}},"tools":{"exec":{"security":"full"}}})");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      // read_json_file gives an empty object for a file that is missing or does not parse. The
      // lookups then yield null, which differs from "a" and "full", so a torn read is counted in
      // `bad` and does not stop the thread.
      json doc = read_json_file(config_path());
      ++reads;
      if (doc["channels"]["feishu"]["appId"] != "a" || doc["tools"]["exec"]["security"] != "full") ++bad;
    }
  });
  constexpr int kWriters = 6;
  // Holds the writers back until the sixth has arrived, so that their first writes overlap while
  // there is still no token to reuse.
  std::latch start(kWriters);
  std::mutex tokens_mutex;
  std::set<std::string> tokens;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int i = 0; i < 20; ++i) {
        if (w % 2 == 0) {
          if (!write_user({"custom", "m" + std::to_string(w), "", "", ""})) ++bad;
          continue;
        }
        auto t = refresh(data());
        if (!t) {
          ++bad;
          continue;
        }
        std::lock_guard lock(tokens_mutex);
        tokens.insert(*t);
      }
    });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(config()["gateway"]["auth"]["token"], *tokens.begin());
  EXPECT_TRUE(files_starting(".openclaw.json.broken-").empty());
  EXPECT_TRUE(files_starting("..openclaw.json.tmp").empty());
}

class TokenTest : public DataDirTest {};

TEST_F(TokenTest, ReadGatewayAuthToken) {
  const std::string path = config_path().string();
  struct Case {
    std::optional<std::string> content;  // nothing: no file
    Result<std::string> expected;
  };
  const std::string missing = "Missing gateway.auth.token in OpenClaw config " + path;
  const Case cases[] = {
      {R"({"gateway":{"auth":{"token":"  tok en \t"}}})", "tok en"},
      {R"({"gateway":{"auth":{"token":""}}})", fail(missing)},
      {R"({"gateway":{"auth":{"token":" \u3000 "}}})", fail(missing)},
      {R"({"gateway":{"auth":{"token":42}}})", fail(missing)},
      {R"({"gateway":{"auth":{"token":null,"password":"p"}}})", fail(missing)},
      {R"({"gateway":{"port":1}})", fail(missing)},
      {R"([1])", fail(missing)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.content);
    write_file(config_path(), *c.content);
    EXPECT_EQ(read_gateway_auth_token(config_path()), c.expected);
  }
  write_file(config_path(), "{");
  auto bad = read_gateway_auth_token(config_path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to parse OpenClaw config " + path + ": ")) << bad.error();
  // The JSON around the byte is well formed, but invalid UTF-8 is caught while reading the text,
  // so the message says "read", as for a missing file, and not "parse".
  write_file(config_path(), "{\"gateway\":{\"auth\":{\"token\":\"\xE9\"}}}");
  auto latin1 = read_gateway_auth_token(config_path());
  ASSERT_FALSE(latin1);
  EXPECT_TRUE(latin1.error().starts_with("Failed to read OpenClaw config " + path + ": ")) << latin1.error();
  fs::remove(config_path());
  auto gone = read_gateway_auth_token(config_path());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("Failed to read OpenClaw config " + path + ": ")) << gone.error();
}

// One reader, two rules: the gateway client sends what it finds (a password as fallback, nothing
// on any failure, never trimmed); the console and the pairing repair need a real token.
TEST_F(TokenTest, TheClientsRuleAndTheConsolesRuleReadTheSameFile) {
  const std::string path = config_path().string();
  const std::string missing = "Missing gateway.auth.token in OpenClaw config " + path;
  struct Case {
    std::optional<std::string> content;  // nothing: no file
    std::string client;
    Result<std::string> console;
  };
  // A string token wins for the client even when empty: "" with the password "p" gives "". The
  // password steps in when the token is missing or not a string, as with 7 and "pw-9". The console
  // does not take the password, so those rows fail for it.
  const Case cases[] = {
      {R"({"gateway":{"auth":{"token":" t 1 ","password":"p"}}})", " t 1 ", "t 1"},
      {R"({"gateway":{"auth":{"token":"   ","password":"p"}}})", "   ", fail(missing)},
      {R"({"gateway":{"auth":{"token":"","password":"p"}}})", "", fail(missing)},
      {R"({"gateway":{"auth":{"token":7,"password":"pw-9"}}})", "pw-9", fail(missing)},
      {R"({"gateway":{"auth":{"password":"pw-9"}}})", "pw-9", fail(missing)},
      {R"({"gateway":{"auth":{"password":5}}})", "", fail(missing)},
      {R"({"gateway":{"auth":"tok"}})", "", fail(missing)},
      {R"([1])", "", fail(missing)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.content);
    write_file(config_path(), *c.content);
    EXPECT_EQ(read_client_token(config_path()), c.client);
    EXPECT_EQ(read_gateway_auth_token(config_path()), c.console);
    EXPECT_EQ(client_token_source()(), c.client) << "the source reads the data folder's file";
  }
  for (const std::string& damaged : {std::string("{\"gateway\":"), std::string("{\"gateway\":{\"auth\":{\"token\":\"\xE9\"}}}")}) {
    write_file(config_path(), damaged);
    EXPECT_EQ(read_client_token(config_path()), "");
    EXPECT_FALSE(read_gateway_auth_token(config_path()));
  }
  fs::remove(config_path());
  EXPECT_EQ(client_token_source()(), "");
  EXPECT_FALSE(read_gateway_auth_token(config_path()));
}

TEST_F(TokenTest, GatewayTokenReusesOnlyAStoredNonSerialToken) {
  auto serial = gateway_protocol::get_device_serial();
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::optional<std::string> reused;
  };
  std::vector<Case> cases = {
      {"stored token, trimmed", R"({"gateway":{"auth":{"token":" kept-token "}}})", "kept-token"},
      {"blank", R"({"gateway":{"auth":{"token":"  "}}})", std::nullopt},
      {"a number", R"({"gateway":{"auth":{"token":7}}})", std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  // The serial depends on the machine and may be unavailable, so its row joins the table at run
  // time. A file that carries the serial as its token must not have it reused: the refresh has to
  // replace it with a random one.
  if (serial) cases.push_back({"the device serial", json({{"gateway", {{"auth", {{"token", *serial}}}}}}).dump(), std::nullopt});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config_path());
    if (c.content) write_file(config_path(), *c.content);
    // Clears what the previous row logged; otherwise its "Generated new gateway token" line would
    // satisfy this row's check.
    clear_logs();
    auto written = async::block_on(refresh_gateway_config(data()));
    ASSERT_TRUE(written) << written.error();
    const std::string first = *written;
    if (c.reused) {
      EXPECT_EQ(first, *c.reused);
      EXPECT_NE(logs().find("[OpenClaw] Using stored gateway token"), std::string::npos);
    } else {
      EXPECT_TRUE(is_hex_token(first)) << first;
      if (serial) {
        EXPECT_NE(first, *serial);
      }
      EXPECT_NE(logs().find("[OpenClaw] Generated new gateway token"), std::string::npos);
    }
    // Once written, the token stays what it is.
    EXPECT_EQ(async::block_on(refresh_gateway_config(data())).value_or(""), first);
    EXPECT_EQ(logs().find(first), std::string::npos);
  }
  EXPECT_NE(random_hex_token(), random_hex_token());
}

TEST_F(TokenTest, ReadJsonFileNeverFails) {
  // Text that does not parse as a whole, such as "{} {}" with its trailing second object, turns
  // into an empty object. Valid JSON comes back with its own type, so a caller can receive an
  // array and has to check before treating it as an object.
  const std::pair<const char*, json> cases[] = {
      {"", json::object()}, {"{", json::object()}, {" [1, \"a\"] ", json::array({1, "a"})}, {"{} {}", json::object()}};
  for (const auto& [content, expected] : cases) {
    write_file(config_path(), content);
    EXPECT_EQ(read_json_file(config_path()), expected) << content;
  }
  EXPECT_EQ(read_json_file(data() / "missing.json"), json::object());
}

}  // namespace kestrimon::gateway_config::test
