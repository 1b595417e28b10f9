// The current model choice, the start-up restore, the session sync and the five model commands.
#include <thread>

#include "core/async.hpp"
#include "fixture.hpp"
#include "gateway_client/gateway_client.hpp"

namespace kestrimon::gateway_config::test {
namespace {

using gateway_client::OpenClawWsState;
using Opt = std::optional<std::string>;

const std::string kArgError = "invalid args `models` for command `set_official_model_provider_models`: ";

}  // namespace

class ModelSettingsTest : public DataDirTest {
 protected:
  // No client is put into this state, so the session sync after a model change takes its "not
  // initialized" branch and the tests need no gateway.
  OpenClawWsState ws;

  // Absent and empty differ for key and url: std::nullopt keeps the current value, an empty or
  // blank text clears it. block_on returns once the file has been written or the attempt has
  // failed.
  Result<json> set_model(Opt provider, std::string model, Opt name, Opt key, Opt url) {
    return async::block_on(set_model_config(ws, provider, model, name, key, url));
  }
};

TEST_F(ModelSettingsTest, ValuesAreSetAndReadUnchanged) {
  const ModelConfig m{" p ", " m ", "", "k ", " u"};
  apply_model_config(m);
  EXPECT_EQ(model_config_snapshot(), m);
  EXPECT_EQ((ModelConfig{get_provider_key(), get_model_id(), get_model_name(), get_api_key(), get_base_url()}), m);
  set_api_key("k2");
  set_provider_key("q");
  EXPECT_EQ(model_config_snapshot(), (ModelConfig{"q", " m ", "", "k2", " u"}));
}

TEST_F(ModelSettingsTest, ReadsTheChoiceFromTheGatewayConfig) {
  const ModelConfig current{"cur", "cur-model", "Cur", "cur-key", "cur-url"};
  struct Case {
    const char* name;
    std::string content;
    ModelConfig expected;
  };
  // A value of the right type in the provider entry wins: "x/ m2 " beats the primary's m1 and
  // becomes "m2", and an empty key is kept, whereas the number 5 falls back to "cur-key". A
  // missing or blank name does not fall back to "Cur" but repeats the model id. A primary without
  // a provider part gives "bq", not "cur", and "a/b/c" gives provider "a" with model "c".
  const Case cases[] = {
      {"provider entry wins for the model",
       R"({"agents":{"defaults":{"model":{"primary":" acme/m1 "}}},"models":{"providers":{"acme":{"apiKey":"",
           "baseUrl":"u","models":[{"id":"x/ m2 ","name":" "}]}}}})",
       {"acme", "m2", "m2", "", "u"}},
      {"primary without slash", R"({"agents":{"defaults":{"model":{"primary":"solo"}}}})",
       {"bq", "solo", "solo", "cur-key", "cur-url"}},
      {"primary beginning with the slash", R"({"agents":{"defaults":{"model":{"primary":" /m"}}}})",
       {"bq", "m", "m", "cur-key", "cur-url"}},
      {"primary of three parts", R"({"agents":{"defaults":{"model":{"primary":"a/b/c"}}}})",
       {"a", "c", "c", "cur-key", "cur-url"}},
      {"primary with an empty model", R"({"agents":{"defaults":{"model":{"primary":"acme/ "}}}})",
       {"acme", "", "", "cur-key", "cur-url"}},
      {"blank primary", R"({"agents":{"defaults":{"model":{"primary":"  "}}}})",
       {"bq", "cur-model", "cur-model", "cur-key", "cur-url"}},
      {"no primary, no providers", "{}", {"bq", "cur-model", "cur-model", "cur-key", "cur-url"}},
      {"not JSON", "{", {"bq", "cur-model", "cur-model", "cur-key", "cur-url"}},
      {"values of other types fall back", R"({"agents":{"defaults":{"model":{"primary":"p/m"}}},
           "models":{"providers":{"p":{"apiKey":5,"baseUrl":null,"models":[{"id":7,"name":"Named "}]}}}})",
       {"p", "m", "Named ", "cur-key", "cur-url"}},
      {"provider key looked up by name", R"({"agents":{"defaults":{"model":{"primary":"p~0x/m"}}},
           "models":{"providers":{"p~0x":{"apiKey":"k"},"p~x":{"apiKey":"wrong"}}}})",
       {"p~0x", "m", "m", "k", "cur-url"}},
  };
  // Has to stand before the loop, while there is no file: that gives nothing at all, whereas a
  // file that does not parse still gives a choice, with `current` filling the gaps.
  EXPECT_EQ(read_model_config_from_gateway_config(), std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apply_model_config(current);
    write_file(config_path(), c.content);
    EXPECT_EQ(read_model_config_from_gateway_config(), c.expected);
  }
}

TEST_F(ModelSettingsTest, RestorePrecedence) {
  const std::string complete_store = R"({"providers":{
      "bq":{"api_key":"bk","base_url":"bu","models":[{"id":"o1","model_id":"o1","model_name":"One"}]},
      "custom":{"api_key":"","base_url":"","models":[{"id":"c1","model_id":"m","model_name":"M","api_key":"k","base_url":"u"}]}}})";
  struct Case {
    const char* name;
    Opt config_file;
    Opt store;
    ModelConfig expected;
    const char* log;
  };
  // The rows show the order of sources. An existing .openclaw.json ends the search even when it is
  // just "{}". Next comes the official provider, which a blank key rules out, then the first
  // custom model with both key and address, so c0 without an address is passed over for c1, and
  // last the values in memory.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, {"bq", "", "", "", ""}, "[ModelConfig] No .openclaw.json found, using in-memory defaults"},
      {"official first", std::nullopt, complete_store, {"bq", "o1", "One", "bk", "bu"},
       "[ModelConfig] Restored from Belqo local model state"},
      {"official without key: first usable custom", std::nullopt,
       R"({"providers":{"bq":{"api_key":" ","base_url":"bu","models":[{"id":"o1","model_id":"o1","model_name":"One"}]},
           "a":{"models":[{"id":"c0","model_id":"m0","model_name":"M0","api_key":"k"}]},
           "b":{"models":[{"id":"c1","model_id":"m1","model_name":"M1","api_key":"k","base_url":"u"}]}}})",
       {"b", "m1", "M1", "k", "u"}, "[ModelConfig] Restored from Belqo local model state"},
      {"no usable entry", std::nullopt, R"({"providers":{"a":{"models":[{"id":"c","model_id":"m","model_name":"M"}]}}})",
       {"bq", "", "", "", ""}, "[ModelConfig] No .openclaw.json found, using in-memory defaults"},
      {"an empty gateway config wins over a complete store", "{}", complete_store, {"bq", "", "", "", ""},
       "[ModelConfig] Loaded from .openclaw.json"},
      {"the gateway config's choice", R"({"agents":{"defaults":{"model":{"primary":"x/y"}}}})", complete_store,
       {"x", "y", "y", "", ""}, "[ModelConfig] Loaded from .openclaw.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config_path());
    fs::remove(settings_path());
    if (c.config_file) write_file(config_path(), *c.config_file);
    if (c.store) write_file(settings_path(), *c.store);
    // The restore changes the choice in memory, so the previous row's result would otherwise stay
    // and feed the fallback of this one. The log is cleared for a like reason: the expected line
    // has to come from this restore.
    apply_model_config({"bq", "", "", "", ""});
    clear_logs();
    restore_model_config();
    EXPECT_EQ(model_config_snapshot(), c.expected);
    EXPECT_NE(logs().find(c.log), std::string::npos) << logs();
  }
}

TEST_F(ModelSettingsTest, SetModelConfigValueRules) {
  struct Step {
    const char* name;
    Opt provider;
    std::string model;
    Opt model_name;
    Opt api_key;
    Opt base_url;
    ModelConfig expected;
  };
  // The steps run in order on one state: the second passes no key or address and must still show
  // "key-1" and "u1" from the first. The first also shows two forms of one id: memory keeps
  // "vendor/m1", while the file's primary is "bq/m1".
  const Step steps[] = {
      {"first choice", std::nullopt, " vendor/m1 ", std::nullopt, " key-1 ", "u1", {"bq", "vendor/m1", "vendor/m1", "key-1", "u1"}},
      {"nulls keep key and address", "  ", "m2", " Two ", std::nullopt, std::nullopt, {"bq", "m2", "Two", "key-1", "u1"}},
      {"empty texts clear them", " acme ", "m3", " ", "", " ", {"acme", "m3", "m3", "", ""}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = set_model(s.provider, s.model, s.model_name, s.api_key, s.base_url);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json(nullptr));
    EXPECT_EQ(model_config_snapshot(), s.expected);
    json doc = config();
    const ModelConfig& e = s.expected;
    EXPECT_EQ(doc["agents"]["defaults"]["model"]["primary"], e.provider_key + "/" + normalize_model_id(e.model_id));
    EXPECT_EQ(doc["models"]["providers"][e.provider_key]["apiKey"], e.api_key);
    EXPECT_EQ(doc["agents"]["defaults"]["compaction"]["memoryFlush"]["systemPrompt"], kFullSystemPrompt);
  }
  const std::string log = logs();
  EXPECT_NE(log.find("[ModelConfig] OpenClaw config synced with new model_id"), std::string::npos);
  EXPECT_NE(log.find("[ModelConfig] provider_key set to: acme"), std::string::npos);
  EXPECT_NE(log.find("[ModelConfig] model_name set to: Two"), std::string::npos);
  EXPECT_NE(log.find("[ModelConfig] Skip session sync: OpenClaw WebSocket not initialized"), std::string::npos);
  EXPECT_EQ(log.find("key-1"), std::string::npos);
  // "api_key updated" for the first and third step only.
  size_t first = log.find("[ModelConfig] api_key updated");
  ASSERT_NE(first, std::string::npos);
  // Searching from one past the last hit finds the next occurrence. The second step passed no key,
  // so a third hit would mean that a kept key was reported as updated.
  size_t second = log.find("[ModelConfig] api_key updated", first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(log.find("[ModelConfig] api_key updated", second + 1), std::string::npos);
}

// A blank model id is refused before the file is touched; a folder that cannot be created fails
// during the write. In both cases the choice in memory must keep its old values, or it would name
// a model that the gateway's file does not have.
TEST_F(ModelSettingsTest, SetModelConfigFailuresChangeNothing) {
  apply_model_config({"bq", "m0", "M0", "k0", "u0"});
  auto blank = set_model("p", " \t ", "n", "k", "u");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "model_id is required");
  EXPECT_FALSE(fs::exists(config_path()));

  write_file(data() / "blocker", "x");
  app::set_data_dir_override(data() / "blocker" / "data");
  auto r = set_model("p", "m", "n", "k", "u");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to sync OpenClaw config: Failed to create config dir: ")) << r.error();
  EXPECT_NE(logs().find("error [ModelConfig] Failed to sync OpenClaw config: "), std::string::npos) << logs();
  EXPECT_EQ(model_config_snapshot(), (ModelConfig{"bq", "m0", "M0", "k0", "u0"}));
}

// Three kinds of writer run four times each: a model change sets file and choice, the other two
// write the file from the choice in memory. If one of them read the choice, was overtaken by a
// change and then wrote, the file would name the older model, so no change may come between
// reading the choice and writing it.
TEST_F(ModelSettingsTest, ModelChangesRacingBootstrapWritesAndLaunchRefreshesLeaveFileAndChoiceAgreeing) {
  apply_model_config({"bq", "m-start", "Start", "k", "u"});
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] {
      switch (i % 3) {
        case 0: (void)set_model("bq", "m-" + std::to_string(i), std::nullopt, std::nullopt, std::nullopt); break;
        case 1: (void)async::block_on(write_current_model_config()); break;
        default: (void)async::block_on(refresh_gateway_config(data())); break;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Which change comes last is left to the scheduler, so the test compares file and memory with
  // each other and not with a fixed model.
  const std::string chosen = model_config_snapshot().model_id;
  EXPECT_EQ(config()["agents"]["defaults"]["model"]["primary"], "bq/" + normalize_model_id(chosen))
      << "the file names another model than the one in memory";
}

TEST_F(ModelSettingsTest, SessionSyncWithoutAClient) {
  const std::pair<std::string, std::string> silent[] = {{" ", "m"}, {"bq", "\t"}};
  for (const auto& [p, m] : silent) {
    EXPECT_TRUE(async::block_on(sync_main_session_model(ws, p, m)));
  }
  // Must come before the next call, which logs. A blank provider or model ends the sync quietly; a
  // complete pair without a client is skipped with a log line. Both count as success.
  EXPECT_TRUE(logs().empty());
  EXPECT_TRUE(async::block_on(sync_main_session_model(ws, "bq", "m")));
  EXPECT_NE(logs().find("info [ModelConfig] Skip session sync: OpenClaw WebSocket not initialized"), std::string::npos);
}

TEST_F(ModelSettingsTest, GetModelConfig) {
  apply_model_config({"bq", "cur", "Cur", "ck", "cu"});
  auto empty = get_model_config();
  ASSERT_TRUE(empty);
  // Compared as text with the members in alphabetical order, so a missing or extra member fails
  // too. With no files the answer comes from memory, and asking must create neither file.
  EXPECT_EQ(dump_compact(*empty),
            R"({"api_key":"ck","base_url":"cu","custom_models":[],"model_id":"cur","model_name":"Cur",)"
            R"("official_provider":null,"provider_key":"bq"})");
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_FALSE(fs::exists(config_path()));

  write_file(config_path(), R"({"agents":{"defaults":{"model":{"primary":"acme/m"}}}})");
  write_file(settings_path(), R"({"providers":{"bq":{"api_key":"bk","base_url":"bu","models":[["o","o","O"]]},
      "acme":{"models":[{"id":"c1","model_id":"m","model_name":"M","api_key":"k"}]}}})");
  auto full = get_model_config();
  ASSERT_TRUE(full);
  // Key and address stay "ck" and "cu" although the store has "k" for acme: the gateway config has
  // no provider entry here, so they come from memory and not from the store. The official model,
  // stored as an array of three texts, reads like one stored as an object.
  EXPECT_EQ(dump_compact(*full),
            R"({"api_key":"ck","base_url":"cu","custom_models":[{"api_key":"k","base_url":"","id":"c1",)"
            R"("model_id":"m","model_name":"M","provider_key":"acme"}],"model_id":"m","model_name":"m",)"
            R"("official_provider":{"api_key":"bk","base_url":"bu","models":[{"model_id":"o","model_name":"O"}]},)"
            R"("provider_key":"acme"})");
}

TEST_F(ModelSettingsTest, UpsertCustomModel) {
  auto custom_ids = [] {
    std::vector<std::string> ids;
    for (const auto& m : load_provider_store().custom_models) ids.push_back(m.id + ":" + m.provider_key + "/" + m.model_id);
    return ids;
  };
  ASSERT_TRUE(upsert_custom_model_config("a", std::nullopt, "m1", "", "k", "u"));
  ASSERT_TRUE(upsert_custom_model_config(" b ", "acme", " m2 ", "Two", "", ""));
  // The list reads back by provider key, "acme" before "custom", not in the order of the calls.
  // "custom" is what a missing provider becomes, and the id " b " was trimmed.
  EXPECT_EQ(custom_ids(), (std::vector<std::string>{"b:acme/m2", "a:custom/m1"}));

  // Same id: replaced in place even though its provider and model changed.
  ASSERT_TRUE(upsert_custom_model_config("a", "other", "m9", "", "", ""));
  EXPECT_EQ(custom_ids(), (std::vector<std::string>{"b:acme/m2", "a:other/m9"}));

  const std::string before = read_file(settings_path());
  // The pair of provider and model is compared after trimming, so " acme " clashes with the stored
  // "acme" although the id "c" is new. The blank model id is refused even for an existing record.
  // Neither attempt may change a byte of the file.
  auto dup = upsert_custom_model_config("c", " acme ", "m2", "", "", "");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "provider_key + 模型 ID 组合不能重复");
  auto blank = upsert_custom_model_config("a", "other", "  ", "", "", "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "model_id is required");
  EXPECT_EQ(read_file(settings_path()), before);

  ASSERT_TRUE(upsert_custom_model_config("", std::nullopt, "m3", "", "", ""));
  auto store = load_provider_store();
  ASSERT_EQ(store.custom_models.size(), 3u);
  // The file groups models by provider key, so the new "custom" record reads back second.
  EXPECT_EQ(store.custom_models[1].model_id, "m3");
  EXPECT_EQ(store.custom_models[1].id.size(), 36u);
  // Storing a custom model does not select it: the choice in memory stays as the fixture set it
  // and no gateway config is written.
  EXPECT_EQ(model_config_snapshot(), (ModelConfig{"bq", "", "", "", ""}));
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(ModelSettingsTest, OfficialProvider) {
  // Entries may be objects or pairs of texts. " o1 " is trimmed and its empty name becomes the id;
  // the later "o1" is dropped in favour of the first; the blank id is left out; the unknown member
  // "x" is ignored.
  ASSERT_TRUE(set_official_model_provider_models(json::parse(R"([{"model_id":" o1 ","model_name":"","x":1},
      ["o2","Two"],{"model_id":"o1","model_name":"dup"},{"model_id":" ","model_name":"blank"}])")));
  auto store = load_provider_store();
  ASSERT_TRUE(store.official_provider);
  EXPECT_EQ(*store.official_provider, (BelqoOfficialProviderConfig{"", "", {{"o1", "o1"}, {"o2", "Two"}}}));

  // The two setters cover separate halves of the record: this one keeps the models, the next one
  // keeps key and address. An empty array is a valid list and clears the models.
  ASSERT_TRUE(set_official_model_provider(" bk ", " bu "));
  EXPECT_EQ(*load_provider_store().official_provider, (BelqoOfficialProviderConfig{"bk", "bu", {{"o1", "o1"}, {"o2", "Two"}}}));

  ASSERT_TRUE(set_official_model_provider_models(json::array()));
  EXPECT_EQ(*load_provider_store().official_provider, (BelqoOfficialProviderConfig{"bk", "bu", {}}));
  EXPECT_FALSE(fs::exists(config_path()));

  const std::string before = read_file(settings_path());
  // One bad entry rejects the whole list, so the valid entry 0 of the third row is not stored. A
  // missing name is an error, while the empty one above fell back to the id. The index in the
  // message counts from 0.
  const std::pair<const char*, const char*> bad[] = {
      {"{}", "invalid type: object, expected an array"},
      {"[1]", "entry 0: invalid type: number, expected an object {model_id, model_name}"},
      {R"([{"model_id":"a","model_name":"A"},{"model_id":"b"}])", "entry 1: missing field `model_name`"},
      {R"([{"model_id":1,"model_name":"A"}])", "entry 0: invalid type for `model_id`: number, expected a string"},
      {R"([["a","b","c"]])", "entry 0: invalid length 3, expected 2 elements"},
      {R"([["a",null]])", "entry 0: invalid type: expected two strings"},
  };
  for (const auto& [input, what] : bad) {
    auto r = set_official_model_provider_models(json::parse(input));
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error(), kArgError + what);
  }
  EXPECT_EQ(read_file(settings_path()), before);
}

TEST_F(ModelSettingsTest, StoreCommandsReportSaveErrors) {
  write_file(data() / "blocker", "x");
  app::set_data_dir_override(data() / "blocker" / "data");
  // The folder sits below a regular file and cannot be created. This message names the folder,
  // unlike the one for the gateway config, and the three commands have to pass the save error on
  // instead of answering with success.
  const std::string prefix = "Failed to create config dir " + (data() / "blocker" / "data").string() + ": ";
  const Result<json> results[] = {
      set_official_model_provider("k", "u"),
      set_official_model_provider_models(json::array()),
      upsert_custom_model_config("a", std::nullopt, "m", "", "", ""),
  };
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
  }
}

}  // namespace kestrimon::gateway_config::test

namespace kestrimon::gateway_config::test {

TEST_F(ModelSettingsTest, UnreadableSettingsAreRebuiltFromTheCurrentModelAndTheRebuildIsReported) {
  const std::string official_config =
      R"({"agents":{"defaults":{"model":{"primary":"bq/o1"}}},)"
      R"("models":{"providers":{"bq":{"apiKey":"bk","baseUrl":"bu","models":[{"id":"o1","name":"O1"}]}}}})";
  const std::string custom_config =
      R"({"agents":{"defaults":{"model":{"primary":"acme/m"}}},)"
      R"("models":{"providers":{"acme":{"apiKey":"k","baseUrl":"u","models":[{"id":"m","name":"M"}]}}}})";
  struct Case {
    const char* name;
    std::string settings;
    std::string gateway_config;  // empty: no .openclaw.json
    bool rebuilt;
    std::string official;  // official_provider as compact JSON
    std::string custom;    // custom_models without their generated ids
    bool official_credentials, current_model, other_keys_kept;
  };
  // What survives depends on how the file is broken. While the top level is still an object,
  // "other" is kept and "providers" is rebuilt; cut-off text or an array has no members to keep.
  // The new records come from the current model in the gateway config: "bq" yields the official
  // provider with its credentials, "acme" a custom model. The third row has no current model to
  // rebuild from, and its key "lost" is not recovered.
  const Case cases[] = {
      {"not JSON, official model current", R"({"providers":{"custom":{"models":[)", official_config, true,
       R"({"api_key":"bk","base_url":"bu","models":[{"model_id":"o1","model_name":"O1"}]})", "[]", true, true, false},
      {"providers of another type, custom model current", R"({"other":1,"providers":"x"})", custom_config, true, "null",
       R"([{"api_key":"k","base_url":"u","model_id":"m","model_name":"M","provider_key":"acme"}])", false, true, true},
      {"a record that does not read, no gateway config",
       R"({"other":1,"providers":{"bq":{"api_key":"lost","models":[{"model_id":"o"}]}}})", "", true, "null", "[]", false,
       false, true},
      {"not an object", R"([1])", official_config, true,
       R"({"api_key":"bk","base_url":"bu","models":[{"model_id":"o1","model_name":"O1"}]})", "[]", true, true, false},
      {"readable", R"({"other":1,"providers":{}})", official_config, false, "null", "[]", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so a kept copy can only come from this row. It goes away at the
    // end of the pass while the override still names it, hence the reset after the loop.
    TempDir dir;
    app::set_data_dir_override(dir.path());
    if (!c.gateway_config.empty()) write_file(dir / ".openclaw.json", c.gateway_config);
    write_file(dir / "kestrimon.json", c.settings);

    auto answer = get_model_config();
    ASSERT_TRUE(answer);
    EXPECT_EQ(dump_compact((*answer)["official_provider"]), c.official);
    // A copy, so that erasing the generated ids leaves the answer intact for the comparison with
    // the second call.
    json custom = (*answer)["custom_models"];
    for (auto& m : custom) {
      EXPECT_EQ(m["id"].get<std::string>().size(), 36u);
      m.erase("id");
    }
    EXPECT_EQ(dump_compact(custom), c.custom);

    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("kestrimon.json.broken-")) kept.push_back(e.path());
    if (!c.rebuilt) {
      EXPECT_FALSE(answer->contains("settings_rebuilt"));
      EXPECT_TRUE(kept.empty());
      continue;
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), c.settings);
    EXPECT_EQ((*answer)["settings_rebuilt"],
              (json{{"kept_as", kept[0].filename().string()},
                    {"official_credentials", c.official_credentials},
                    {"current_model", c.current_model}}));
    json saved = json::parse(read_file(dir / "kestrimon.json"));
    EXPECT_EQ(saved.contains("other"), c.other_keys_kept);

    // Later answers keep telling, and the rebuilt file is not rebuilt again.
    auto again = get_model_config();
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["settings_rebuilt"], (*answer)["settings_rebuilt"]);
    // The ids are included here: they were saved with the rebuilt file and must not be drawn anew
    // for each answer.
    EXPECT_EQ((*again)["custom_models"], (*answer)["custom_models"]);
    size_t kept_now = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
      kept_now += e.path().filename().string().starts_with("kestrimon.json.broken-");
    EXPECT_EQ(kept_now, 1u);
  }
  app::set_data_dir_override(data());
}

TEST_F(ModelSettingsTest, StartUpRebuildsUnreadableSettingsBeforeTheStoreIsUsed) {
  write_file(config_path(), R"({"agents":{"defaults":{"model":{"primary":"bq/o1"}}},)"
                            R"("models":{"providers":{"bq":{"apiKey":"bk","baseUrl":"bu","models":[{"id":"o1"}]}}}})");
  write_file(settings_path(), "\xff\xfe not text");
  restore_model_config();
  EXPECT_EQ(files_starting("kestrimon.json.broken-").size(), 1u);
  const ProviderStore store = load_provider_store();
  ASSERT_TRUE(store.official_provider);
  EXPECT_EQ(store.official_provider->api_key, "bk");
  EXPECT_EQ(store.official_provider->base_url, "bu");
  EXPECT_TRUE(store.custom_models.empty());
  // A store command after it works on the rebuilt store, not on an empty one.
  ASSERT_TRUE(set_official_model_provider_models(json::array({{{"model_id", "o2"}, {"model_name", "O2"}}})));
  // On an empty store the command would have saved a record with an empty key, and "bk" would be
  // lost.
  EXPECT_EQ(load_provider_store().official_provider->api_key, "bk");
}

}  // namespace kestrimon::gateway_config::test
