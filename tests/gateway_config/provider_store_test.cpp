// The provider store: normalising, loading, saving, and never losing saved providers.
#include <regex>

#include "fixture.hpp"

namespace kestrimon::gateway_config::test {
namespace {

// Accepts a random (version 4) UUID in lower case only: the third group starts with 4 and the
// fourth with 8, 9, a or b. regex_match needs the whole string to fit, so extra text around an id
// fails.
bool is_uuid(const std::string& s) {
  return std::regex_match(s, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

}  // namespace

// Normalising trims each field and then fills the gaps: a blank provider becomes "custom", a blank
// model name takes the model id, and an empty id gets a fresh UUID.
TEST(ProviderStoreNormalise, Records) {
  auto c = normalize_custom_model({" id ", "  ", " m ", " ", " k ", " u "});
  EXPECT_EQ(c, (BelqoCustomModelConfig{"id", "custom", "m", "m", "k", "u"}));
  auto fresh = normalize_custom_model({"", "p", "m", "N", "", ""});
  EXPECT_TRUE(is_uuid(fresh.id)) << fresh.id;
  // U+3000 is the ideographic space, so trimming has to cover more than ASCII blanks. The name is
  // then blank and falls back to "m".
  EXPECT_EQ(normalize_official_model({" m ", "\u3000"}), (BelqoOfficialModelConfig{"m", "m"}));
  // Of the three models only "a" survives: " m " trims to "m", "b" repeats that model id, and "c"
  // has a blank one. The first entry wins even though the second brings a name of its own.
  auto stored = normalize_stored_provider({" k ", " u ", {{"a", " m ", "", "", ""}, {"b", "m", "x", "", ""}, {"c", " ", "", "", ""}}});
  ASSERT_EQ(stored.models.size(), 1u);
  EXPECT_EQ(stored.models[0], (BelqoStoredModelConfig{"a", "m", "m", "", ""}));
  EXPECT_EQ(stored.api_key, "k");
}

// Custom models count as duplicates when provider and model id agree after trimming. Records 1 and
// 2 are both p/m, so 2 goes; record 3 stays because its provider is q; record 4 has no model id.
TEST(ProviderStoreNormalise, StoreDropsBlanksAndDuplicatesAndIsIdempotent) {
  ProviderStore store;
  store.official_provider = BelqoOfficialProviderConfig{" k ", "", {{"a", ""}, {" a ", "dup"}, {"", "blank"}, {"b", "B"}}};
  store.custom_models = {{"1", "p", "m", "", "", ""},
                         {"2", " p ", " m ", "dup", "", ""},
                         {"3", "q", "m", "", "", ""},
                         {"", "", "blank-id", "", "", ""},
                         {"4", "p", " ", "", "", ""}};
  ProviderStore once = normalize_provider_store(store);
  ASSERT_TRUE(once.official_provider);
  EXPECT_EQ(once.official_provider->api_key, "k");
  EXPECT_EQ(once.official_provider->models,
            (std::vector<BelqoOfficialModelConfig>{{"a", "a"}, {"b", "B"}}));
  ASSERT_EQ(once.custom_models.size(), 3u);
  EXPECT_EQ(once.custom_models[0].id, "1");
  EXPECT_EQ(once.custom_models[1].id, "3");
  EXPECT_EQ(once.custom_models[2].provider_key, "custom");
  // The fourth input had an empty id and was given a generated one. A second pass must keep that
  // id, or the two stores would differ.
  EXPECT_EQ(normalize_provider_store(once), once);

  // Normalising keeps an official provider that is present but empty, and does not invent one that
  // is absent. Loading differs: there an empty "bq" entry gives no official provider.
  ProviderStore empty_official;
  empty_official.official_provider = BelqoOfficialProviderConfig{};
  EXPECT_TRUE(normalize_provider_store(empty_official).official_provider);
  EXPECT_FALSE(normalize_provider_store(ProviderStore{}).official_provider);
}

class ProviderStoreTest : public DataDirTest {
 protected:
  // The argument is pasted in as raw JSON, so a case can give "providers" any type or shape. The
  // "other" member stands for settings that a save has to carry over.
  void store_file(const std::string& providers) {
    write_file(settings_path(), R"({"other":{"keep":true},"providers":)" + providers + "}");
  }
};

// Loading is all or nothing: one record that does not read empties the whole result, as with the
// null base_url in "p", which also costs the valid provider "q".
TEST_F(ProviderStoreTest, LoadReadsEveryShape) {
  struct Case {
    const char* name;
    std::string providers;
    ProviderStore expected;
  };
  const BelqoOfficialProviderConfig official{"bk", "bu", {{"o1", "One"}}};
  // In the "acme" case " pk " is trimmed and fills both models, while "pu" fills only c1 because
  // c2 has its own base_url. With keys " p" and "p" the blank sorts first, so name A wins though
  // it is written last. Array forms go by position: "k2" is fourth in its model and so is its
  // api_key. Models of three or four elements read; two or six are refused.
  const Case cases[] = {
      {"official and custom",
       R"({"bq":{"api_key":"bk","base_url":"bu","models":[{"id":"x","model_id":"o1","model_name":"One","api_key":"ignored"}]},
           "custom":{"api_key":"","base_url":"","models":[{"id":"c1","model_id":"m","model_name":"M","api_key":"k","base_url":"u"}]}})",
       {{{"c1", "custom", "m", "M", "k", "u"}}, official}},
      {"provider values fill models without their own",
       R"({"acme":{"api_key":" pk ","base_url":"pu","models":[{"id":"c1","model_id":"m","model_name":""},
           {"id":"c2","model_id":"n","model_name":"N","base_url":"own"}]}})",
       {{{"c1", "acme", "m", "m", "pk", "pu"}, {"c2", "acme", "n", "N", "pk", "own"}}, std::nullopt}},
      {"empty official entry is no official provider", R"({"bq":{"api_key":"","base_url":"","models":[]}})", {}},
      {"key that trims to bq is official", R"({" bq ":{"api_key":"bk","base_url":"bu","models":[["i","o1","One"]]}})",
       {{}, official}},
      {"blank key is custom", R"({" ":{"models":[{"id":"c1","model_id":"m","model_name":"M"}]}})",
       {{{"c1", "custom", "m", "M", "", ""}}, std::nullopt}},
      {"duplicate model ids in one provider: first kept",
       R"({"p":{"models":[{"id":"1","model_id":"m","model_name":"A"},{"id":"2","model_id":" m","model_name":"B"}]}})",
       {{{"1", "p", "m", "A", "", ""}}, std::nullopt}},
      {"keys trimming alike: first in key order kept",
       R"({"p":{"models":[{"id":"2","model_id":"m","model_name":"B"}]},
           " p":{"models":[{"id":"1","model_id":"m","model_name":"A"}]}})",
       {{{"1", "p", "m", "A", "", ""}}, std::nullopt}},
      {"array forms", R"({"p":["pk","pu",[["1","m","M"],["2","n","N","k2"]]]})",
       {{{"1", "p", "m", "M", "pk", "pu"}, {"2", "p", "n", "N", "k2", "pu"}}, std::nullopt}},
      {"model without id", R"({"p":{"models":[{"model_id":"m","model_name":"M"}]}})", {}},
      {"a null base_url", R"({"p":{"base_url":null,"models":[]},"q":{"models":[{"id":"1","model_id":"m","model_name":"M"}]}})", {}},
      {"a model array too long", R"({"p":{"models":[["1","m","M","k","u","x"]]}})", {}},
      {"a model array too short", R"({"p":{"models":[["1","m"]]}})", {}},
      {"providers not an object", R"(["p"])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_file(c.providers);
    EXPECT_EQ(load_provider_store(), c.expected);
  }
  // Text cut short loads as an empty store, the same result as a missing file, so a caller cannot
  // tell the two apart from the store alone.
  write_file(settings_path(), "{\"providers\":");
  EXPECT_EQ(load_provider_store(), ProviderStore{});
  const std::string unchanged = read_file(settings_path());
  EXPECT_EQ(unchanged, "{\"providers\":");  // loading never writes
}

TEST_F(ProviderStoreTest, MissingFileIsEmptyAndBlankIdsGetFreshIds) {
  EXPECT_EQ(load_provider_store(), ProviderStore{});
  EXPECT_FALSE(fs::exists(settings_path()));
  store_file(R"({"p":{"models":[{"id":" ","model_id":"m","model_name":"M"}]}})");
  // Loading does not write generated ids back, so a record with a blank id gets a different one on
  // each load until the store is saved.
  auto a = load_provider_store(), b = load_provider_store();
  ASSERT_EQ(a.custom_models.size(), 1u);
  EXPECT_TRUE(is_uuid(a.custom_models[0].id));
  EXPECT_NE(a.custom_models[0].id, b.custom_models[0].id);
}

TEST_F(ProviderStoreTest, SaveWritesTheFixedLayoutAndKeepsOtherKeys) {
  // The "old" provider must be gone afterwards: a save replaces the whole "providers" member
  // instead of merging into it. The keys start out of order to show that the output is sorted.
  write_file(settings_path(), R"({"zeta":[1],"providers":{"old":{}},"alpha":"a"})");
  ProviderStore store;
  store.official_provider = BelqoOfficialProviderConfig{"bk", "bu", {{"o1", "One"}, {" ", "dropped"}}};
  store.custom_models = {{"c1", "custom", "m", "M", "k", ""}, {"c2", "acme", "n", "N", "", "u"}};
  ASSERT_TRUE(save_provider_store(settings_path(), store));
  // Compares the exact text: sorted keys, two-space indent, no final newline. Custom providers get
  // empty values at provider level, and a model carries api_key or base_url only when it has one.
  // The official provider keeps its values at provider level, and its model id is written twice,
  // as id and model_id.
  EXPECT_EQ(read_file(settings_path()), R"({
  "alpha": "a",
  "providers": {
    "acme": {
      "api_key": "",
      "base_url": "",
      "models": [
        {
          "base_url": "u",
          "id": "c2",
          "model_id": "n",
          "model_name": "N"
        }
      ]
    },
    "bq": {
      "api_key": "bk",
      "base_url": "bu",
      "models": [
        {
          "id": "o1",
          "model_id": "o1",
          "model_name": "One"
        }
      ]
    },
    "custom": {
      "api_key": "",
      "base_url": "",
      "models": [
        {
          "api_key": "k",
          "id": "c1",
          "model_id": "m",
          "model_name": "M"
        }
      ]
    }
  },
  "zeta": [
    1
  ]
})");
  EXPECT_TRUE(files_starting("kestrimon.json.broken-").empty());
  // Owner read and write only, since the file holds API keys. The mask limits the comparison to
  // the ordinary permission bits.
  EXPECT_EQ(fs::status(settings_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Saving an empty store leaves "providers" as an empty object and does not drop the member.
  ASSERT_TRUE(save_provider_store(settings_path(), ProviderStore{}));
  EXPECT_EQ(json::parse(read_file(settings_path()))["providers"], json::object());
}

TEST_F(ProviderStoreTest, RoundTrips) {
  // Provider-level values move into the models; a custom model under "bq" comes back official.
  store_file(R"({"acme":{"api_key":"pk","base_url":"pu","models":[{"id":"c1","model_id":"m","model_name":"M"}]}})");
  ProviderStore loaded = load_provider_store();
  // This model is saved under the official key, so the next load returns it as an official model,
  // which holds just the model id and name. Its own id "c2" is not part of that record.
  loaded.custom_models.push_back({"c2", "bq", "b1", "B", "secret", "x"});
  ASSERT_TRUE(save_provider_store(settings_path(), loaded));
  json saved = json::parse(read_file(settings_path()));
  EXPECT_EQ(saved["providers"]["acme"]["api_key"], "");
  EXPECT_EQ(saved["providers"]["acme"]["models"][0]["api_key"], "pk");
  EXPECT_EQ(saved["other"]["keep"], true);

  ProviderStore again = load_provider_store();
  EXPECT_EQ(again.custom_models, (std::vector<BelqoCustomModelConfig>{{"c1", "acme", "m", "M", "pk", "pu"}}));
  ASSERT_TRUE(again.official_provider);
  EXPECT_EQ(again.official_provider->models, (std::vector<BelqoOfficialModelConfig>{{"b1", "B"}}));
}

// A save goes through even when the old content cannot be understood, but a byte-for-byte copy
// must exist afterwards. Other top-level keys carry over when the file is a JSON object, even if
// its "providers" member does not read.
TEST_F(ProviderStoreTest, SavingOverUnreadableContentKeepsACopyFirst) {
  struct Case {
    const char* name;
    std::string content;
    bool other_keys_kept;
  };
  const Case cases[] = {
      {"not JSON", R"({"providers":{"p":{"api_key":"precious")", false},
      {"not an object", R"([{"providers":{}}])", false},
      {"a record that does not read", R"({"other":1,"providers":{"p":{"api_key":"precious","models":[{"model_id":"m"}]}}})",
       true},
      {"providers of another type", R"({"other":1,"providers":"precious"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the settings file and the copies from earlier cases, so the count of one below
    // belongs to this case alone.
    for (const auto& old : files_starting("kestrimon.json")) fs::remove(old);
    write_file(settings_path(), c.content);
    ProviderStore store;
    store.custom_models = {{"n1", "new", "m", "M", "", ""}};
    ASSERT_TRUE(save_provider_store(settings_path(), store));
    auto kept = files_starting("kestrimon.json.broken-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), c.content);
    json saved = json::parse(read_file(settings_path()));
    EXPECT_EQ(saved["providers"]["new"]["models"][0]["id"], "n1");
    EXPECT_EQ(saved.contains("other"), c.other_keys_kept);
  }
}

TEST_F(ProviderStoreTest, SaveErrors) {
  // A regular file stands where a directory is needed, so creating "sub" fails whatever rights the
  // test runs with.
  write_file(data() / "blocker", "x");
  const fs::path target = data() / "blocker" / "sub" / "kestrimon.json";
  auto r = save_provider_store(target, ProviderStore{});
  ASSERT_FALSE(r);
  // The message names the directory, not the settings file. Only the part up to the colon is
  // compared, because the system's error text after it can vary.
  EXPECT_TRUE(r.error().starts_with("Failed to create config dir " + (data() / "blocker" / "sub").string() + ": "))
      << r.error();
}

}  // namespace kestrimon::gateway_config::test
