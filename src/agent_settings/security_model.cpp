/*
 * Converts the security settings between four forms: the page's JSON, the typed record, the
 * gateway's config document and the approvals file. Reading the page is strict and stops at the
 * first fault, while reading the two stored documents is lenient and replaces missing or odd
 * values with defaults. Where both documents hold security or ask, the stricter value wins. Saving
 * runs the other way: the record is normalized, then written key by key into existing documents so
 * that unrelated entries stay. The name tables tie the enums to their JSON words in both
 * directions.
 */
#include "agent_settings/security_model.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/data_dir.hpp"
#include "core/json_file.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

namespace kestrimon::agent_settings {
namespace {

// Holds the JSON words of one enum, indexed by the enum's numeric value. The words must stand in
// the order of the enum's declaration: kSecurity.of(Full) reads names[2], and parsing "full" casts
// index 2 back to Full.
template <class E, size_t N>
struct Names {
  std::array<std::string_view, N> names;
  // The index is not range checked, so v must be a declared value of the enum.
  std::string_view of(E v) const { return names[static_cast<size_t>(v)]; }
  // The match is exact, including case and spaces; a caller that accepts padded text has to trim
  // it first.
  std::optional<E> parse(std::string_view text) const {
    for (size_t i = 0; i < N; ++i)
      if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
  }
  std::string expected() const {
    std::string out;
    for (size_t i = 0; i < N; ++i) {
      // The last word is joined with "or", the others with commas. For kHost, index 1 adds a comma
      // and index 2 adds "or", giving sandbox, gateway or node, each in backticks.
      if (i) out += i + 1 == N ? " or " : ", ";
      out += "`" + std::string(names[i]) + "`";
    }
    return out;
  }
};

// Reordering an enum in the header means reordering its row here too. A row with too few words
// would still compile and leave empty names at its end.
constexpr Names<ExecHost, 3> kHost{{"sandbox", "gateway", "node"}};
constexpr Names<ExecSecurity, 3> kSecurity{{"deny", "allowlist", "full"}};
constexpr Names<ExecAsk, 3> kAsk{{"off", "on-miss", "always"}};
constexpr Names<SandboxMode, 3> kSandbox{{"off", "non-main", "all"}};
constexpr Names<WorkspaceAccess, 3> kAccess{{"none", "ro", "rw"}};
constexpr Names<ElevatedLevel, 4> kLevel{{"off", "on", "ask", "full"}};

// Gives a pointer into doc, or null when doc is null, a key is missing or a step on the way is not
// an object. The pointer is good only while doc stays unchanged.
const json* find_path(const json* doc, KeyPath path) {
  if (!doc) return nullptr;
  const json* cur = doc;
  for (auto key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// A text setting: a JSON string, trimmed, not blank.
std::optional<std::string> text_at(const json* doc, KeyPath path) {
  const json* v = find_path(doc, path);
  if (!v || !v->is_string()) return std::nullopt;
  std::string t = text::trim(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

// Only a real JSON boolean counts; the text "true" or the number 1 is treated as not set, and the
// caller's default applies.
std::optional<bool> bool_at(const json* doc, KeyPath path) {
  const json* v = find_path(doc, path);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// The value of `names` at `path` when it is one of `allowed`, else nothing.
template <class E, size_t N>
std::optional<E> enum_at(const json* doc, KeyPath path, const Names<E, N>& names, std::initializer_list<E> allowed) {
  auto t = text_at(doc, path);
  if (!t) return std::nullopt;
  auto v = names.parse(*t);
  // A known word outside the allowed list is treated like a missing one. Callers use this to leave
  // out the word that equals their default, since both ways end at the same value.
  if (!v || std::find(allowed.begin(), allowed.end(), *v) == allowed.end()) return std::nullopt;
  return v;
}

bool allow_from_configured(const json* config) {
  const json* allow = find_path(config, {"tools", "elevated", "allowFrom"});
  if (!allow || !allow->is_object()) return false;
  // The keys of allowFrom do not matter. One number, even 0, or one string that is not blank in
  // any of its lists is enough; entries of other kinds are passed over.
  for (const auto& [key, list] : allow->items()) {
    if (!list.is_array()) continue;
    for (const auto& e : list) {
      if (e.is_number()) return true;
      if (e.is_string() && !text::is_blank(e.get_ref<const std::string&>())) return true;
    }
  }
  return false;
}

// The JSON reader of the page's record. Errors name the place and the kind, not the value.
class Reader {
 public:
  // Keeps a reference to v, so the JSON must outlive the reader. A value that is not an object
  // sets the error at once, and the field calls that follow then do nothing.
  Reader(const json& v, std::string where, const char* record) : v_(v), where_(std::move(where)) {
    if (!v.is_object()) error_ = "invalid type: " + json_kind(v) + ", expected struct " + record + at();
  }
  bool ok() const { return !error_; }
  // Call this only when ok() is false, as it dereferences the optional.
  const std::string& error() const { return *error_; }

  const json* field(const char* key) {
    // The first error stays: later calls return here without overwriting it. The test also keeps
    // find from running on a value that is not an object.
    if (error_) return nullptr;
    auto it = v_.find(key);
    if (it == v_.end()) {
      error_ = std::string("missing field `") + key + "`" + at();
      return nullptr;
    }
    // A key holding null counts as present, so it ends in a type error from the caller and not in
    // a missing field.
    return &*it;
  }
  void boolean(const char* key, bool& out) {
    const json* f = field(key);
    if (!f) return;
    if (!f->is_boolean()) return mismatch(key, *f, "a boolean");
    out = f->get<bool>();
  }
  template <class E, size_t N>
  void enumeration(const char* key, const Names<E, N>& names, E& out) {
    const json* f = field(key);
    if (!f) return;
    if (!f->is_string()) return mismatch(key, *f, "one of " + names.expected());
    // Page text is not trimmed, unlike text_at for stored documents, so " deny " is an unknown
    // variant here.
    auto v = names.parse(f->get_ref<const std::string&>());
    if (!v) {
      error_ = std::string("unknown variant at `") + path(key) + "`, expected one of " + names.expected();
      return;
    }
    out = *v;
  }
  void strings(const char* key, std::vector<std::string>& out) {
    const json* f = field(key);
    if (!f) return;
    if (!f->is_array()) return mismatch(key, *f, "a sequence");
    // The page's list replaces what out held. A bad third entry of safeBins is reported at
    // exec.safeBins[2], with the entries before it already in out, so out must not be used after
    // an error.
    out.clear();
    for (size_t i = 0; i < f->size(); ++i) {
      const json& e = (*f)[i];
      if (!e.is_string()) {
        error_ = "invalid type: " + json_kind(e) + ", expected a string at `" + path(key) + "[" + std::to_string(i) + "]`";
        return;
      }
      out.push_back(e.get<std::string>());
    }
  }
  // A nested record; `read` fills it from its own reader.
  template <class F>
  void record(const char* key, const char* name, F read) {
    const json* f = field(key);
    if (!f) return;
    // The inner reader starts with the full path so far, so a fault in ask reads exec.ask. Its
    // error is copied outward, which stops the records that follow as well.
    Reader inner(*f, path(key), name);
    if (inner.ok()) read(inner);
    if (!inner.ok()) error_ = inner.error();
  }

 private:
  std::string path(const char* key) const { return where_.empty() ? key : where_ + "." + key; }
  std::string at() const { return where_.empty() ? "" : " at `" + where_ + "`"; }
  void mismatch(const char* key, const json& v, const std::string& expected) {
    error_ = "invalid type: " + json_kind(v) + ", expected " + expected + " at `" + path(key) + "`";
  }
  const json& v_;
  std::string where_;
  std::optional<std::string> error_;
};

// Has three outcomes: an absent or null key is a success holding nothing, a string is a success
// holding its text, and any other kind is an error.
Result<std::optional<std::string>> optional_text(const json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail("invalid type: " + json_kind(*it) + ", expected a string at `" + key + "`");
  return std::optional<std::string>{it->get<std::string>()};
}

std::string hex_without_hyphens(std::string uuid) {
  // Drops every hyphen; the 36 characters of a standard UUID text become 32 hex digits.
  std::erase(uuid, '-');
  return uuid;
}

}  // namespace

std::string_view text_name(ExecHost v) { return kHost.of(v); }
std::string_view text_name(ExecSecurity v) { return kSecurity.of(v); }
std::string_view text_name(ExecAsk v) { return kAsk.of(v); }
std::string_view text_name(SandboxMode v) { return kSandbox.of(v); }
std::string_view text_name(WorkspaceAccess v) { return kAccess.of(v); }
std::string_view text_name(ElevatedLevel v) { return kLevel.of(v); }

const std::vector<std::string>& default_safe_bins() {
  // Built once, on the first call, so the returned reference stays good for the rest of the run.
  static const std::vector<std::string> bins = {"jq", "cut", "uniq", "head", "tail", "tr", "wc"};
  return bins;
}

ordered_json to_json(const SecuritySettings& s) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // result.
  ordered_json out;
  out["sandbox"] = {{"mode", text_name(s.sandbox.mode)}, {"workspaceAccess", text_name(s.sandbox.workspace_access)}};
  ordered_json exec;
  exec["host"] = text_name(s.exec.host);
  exec["security"] = text_name(s.exec.security);
  exec["ask"] = text_name(s.exec.ask);
  exec["askFallback"] = text_name(s.exec.ask_fallback);
  exec["autoAllowSkills"] = s.exec.auto_allow_skills;
  exec["safeBins"] = s.exec.safe_bins;
  out["exec"] = std::move(exec);
  ordered_json elevated;
  elevated["enabled"] = s.elevated.enabled;
  elevated["defaultLevel"] = text_name(s.elevated.default_level);
  elevated["allowFromConfigured"] = s.elevated.allow_from_configured;
  out["elevated"] = std::move(elevated);
  out["approvals"] = {{"forwardToChat", s.approvals.forward_to_chat}};
  return out;
}

// The callbacks write straight into s while the input is read. After a fault s may be half filled,
// which is why it is returned only when the outer reader is still ok.
Result<SecuritySettings> read_security_settings(const json& v) {
  SecuritySettings s;
  Reader r(v, "", "SecuritySettings");
  r.record("sandbox", "SecuritySandboxSettings", [&](Reader& in) {
    in.enumeration("mode", kSandbox, s.sandbox.mode);
    in.enumeration("workspaceAccess", kAccess, s.sandbox.workspace_access);
  });
  r.record("exec", "SecurityExecSettings", [&](Reader& in) {
    in.enumeration("host", kHost, s.exec.host);
    in.enumeration("security", kSecurity, s.exec.security);
    in.enumeration("ask", kAsk, s.exec.ask);
    // The fallback takes the words of kSecurity, not those of kAsk: it names a security level.
    in.enumeration("askFallback", kSecurity, s.exec.ask_fallback);
    in.boolean("autoAllowSkills", s.exec.auto_allow_skills);
    in.strings("safeBins", s.exec.safe_bins);
  });
  r.record("elevated", "SecurityElevatedSettings", [&](Reader& in) {
    in.boolean("enabled", s.elevated.enabled);
    in.enumeration("defaultLevel", kLevel, s.elevated.default_level);
    in.boolean("allowFromConfigured", s.elevated.allow_from_configured);
  });
  r.record("approvals", "SecurityApprovalSettings",
           [&](Reader& in) { in.boolean("forwardToChat", s.approvals.forward_to_chat); });
  if (!r.ok()) return fail(r.error());
  return s;
}

Result<OpenClawConfigSnapshot> read_config_snapshot(const json& payload) {
  if (!payload.is_object()) return fail("invalid type: " + json_kind(payload) + ", expected struct OpenClawConfigSnapshot");
  OpenClawConfigSnapshot snap;
  auto path = optional_text(payload, "path");
  if (!path) return fail(path.error());
  auto hash = optional_text(payload, "hash");
  if (!hash) return fail(hash.error());
  snap.path = std::move(*path);
  snap.hash = std::move(*hash);
  // The config is taken in whatever JSON form it has; a caller that needs an object must test for
  // it, as the save does. Null is stored as absent.
  if (auto it = payload.find("config"); it != payload.end() && !it->is_null()) snap.config = *it;
  return snap;
}

fs::path exec_approvals_path() { return app::data_dir() / ".openclaw" / "exec-approvals.json"; }
fs::path exec_approvals_socket_path() { return app::data_dir() / ".openclaw" / "exec-approvals.sock"; }

Result<ExecApprovals> load_exec_approvals() {
  // The fresh document is set up first because two cases return it: a missing file, and a broken
  // one, where only the flag tells them apart.
  ExecApprovals out{exec_approvals_path(), json{{"agents", json::object()}, {"version", 1}}, false};
  std::error_code ec;
  const auto st = fs::status(out.path, ec);
  if (ec) {
    // Only a missing path means a fresh start. Other failures, such as a denied folder, must stay
    // errors, or a later save could replace a file that does exist.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return fail("failed to read " + text::path_text(out.path) + ": " + ec.message());
  }
  // Only a regular file is read: a folder reads as nothing and a pipe would never end.
  if (!fs::is_regular_file(st)) {
    const auto why = fs::is_directory(st) ? std::make_error_code(std::errc::is_a_directory)
                                          : std::make_error_code(std::errc::invalid_argument);
    return fail("failed to read " + text::path_text(out.path) + ": " + why.message());
  }
  auto content = files::read_text(out.path);
  if (!content) return fail("failed to read " + text::path_text(out.path) + ": " + content.error());
  auto parsed = files::parse_json(*content);
  // Bad JSON is flagged and not returned as an error, so the settings can still be shown while
  // load_writable_approvals refuses to save.
  if (!parsed) {
    out.broken = true;
    return out;
  }
  out.document = std::move(*parsed);
  return out;
}

// Host, sandbox, elevated, safe bins and forwarding come from the config; askFallback and
// autoAllowSkills come from the approvals file; security and ask are merged from both.
SecuritySettings security_settings_from_config(const json* config, const json& approvals) {
  using S = ExecSecurity;
  using A = ExecAsk;
  SecuritySettings s;
  const json* file = &approvals;

  const S config_security = enum_at(config, {"tools", "exec", "security"}, kSecurity, {S::Deny, S::Full}).value_or(S::Allowlist);
  // Without a usable value in the file the config's own value stands in, so the comparison below
  // changes nothing.
  const S file_security =
      enum_at(file, {"defaults", "security"}, kSecurity, {S::Deny, S::Allowlist, S::Full}).value_or(config_security);
  // The enum runs from strictest to loosest, so the minimum is the stricter one: full in the
  // config and allowlist in the file give min(2, 1), which is allowlist.
  s.exec.security = std::min(config_security, file_security);

  const A config_ask = enum_at(config, {"tools", "exec", "ask"}, kAsk, {A::OnMiss, A::Always}).value_or(A::Off);
  const A file_ask = enum_at(file, {"defaults", "ask"}, kAsk, {A::Off, A::OnMiss, A::Always}).value_or(config_ask);
  // ExecAsk runs the other way, so the maximum asks more: on-miss in the config and off in the
  // file give max(1, 0), which is on-miss.
  s.exec.ask = std::max(config_ask, file_ask);

  const json* bins = find_path(config, {"tools", "exec", "safeBins"});
  // An empty array is a choice and stays an empty list; only a missing key or another kind of
  // value brings the default tools.
  if (bins && bins->is_array()) {
    s.exec.safe_bins.clear();
    for (const auto& e : *bins) {
      if (!e.is_string()) continue;
      std::string t = text::trim(e.get_ref<const std::string&>());
      if (!t.empty()) s.exec.safe_bins.push_back(std::move(t));
    }
  } else {
    s.exec.safe_bins = default_safe_bins();
  }

  s.sandbox.mode = enum_at(config, {"agents", "defaults", "sandbox", "mode"}, kSandbox,
                           {SandboxMode::NonMain, SandboxMode::All})
                       .value_or(SandboxMode::Off);
  s.sandbox.workspace_access = enum_at(config, {"agents", "defaults", "sandbox", "workspaceAccess"}, kAccess,
                                       {WorkspaceAccess::None, WorkspaceAccess::Ro})
                                   .value_or(WorkspaceAccess::Rw);
  s.exec.host = enum_at(config, {"tools", "exec", "host"}, kHost, {ExecHost::Sandbox, ExecHost::Node}).value_or(ExecHost::Gateway);
  s.exec.ask_fallback = enum_at(file, {"defaults", "askFallback"}, kSecurity, {S::Deny, S::Full}).value_or(S::Allowlist);
  s.exec.auto_allow_skills = bool_at(file, {"defaults", "autoAllowSkills"}).value_or(true);
  s.elevated.enabled = bool_at(config, {"tools", "elevated", "enabled"}).value_or(true);
  s.elevated.default_level = enum_at(config, {"agents", "defaults", "elevatedDefault"}, kLevel,
                                     {ElevatedLevel::On, ElevatedLevel::Ask, ElevatedLevel::Full})
                                 .value_or(ElevatedLevel::Off);
  // Worked out from the allowFrom lists on each read, not stored as a switch of its own.
  s.elevated.allow_from_configured = allow_from_configured(config);
  s.approvals.forward_to_chat = bool_at(config, {"approvals", "exec", "enabled"}).value_or(true);
  return s;
}

// Trims the tool names, drops blank ones and keeps the first of each duplicate in its place: " jq
// ", "cut", "jq" and "" become "jq" and "cut".
SecuritySettings normalize_security_settings(SecuritySettings s) {
  std::vector<std::string> kept;
  for (const auto& bin : s.exec.safe_bins) {
    std::string t = text::trim(bin);
    if (t.empty() || std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
    kept.push_back(std::move(t));
  }
  s.exec.safe_bins = std::move(kept);
  // The host is fixed to gateway whatever the page sent, so a save also replaces a sandbox or node
  // host found in the config.
  s.exec.host = ExecHost::Gateway;
  return s;
}

json& ensure_object_at_path(json& doc, KeyPath path) {
  json* cur = &doc;
  for (auto key : path) {
    // A value in the way is replaced, not refused: with the path tools, exec, a document of
    // {"tools": 5} becomes {"tools": {"exec": {}}}. A missing key is created as null by the index
    // below and turned into an object on the next round.
    if (!cur->is_object()) *cur = json::object();
    cur = &(*cur)[std::string(key)];
  }
  if (!cur->is_object()) *cur = json::object();
  return *cur;
}

namespace {
// Walks to the parent of the last key and assigns there, replacing non-objects on the way like
// ensure_object_at_path. The path needs at least one key.
template <class V>
void set_at_path(json& doc, KeyPath path, V value) {
  json* parent = &doc;
  std::string_view last;
  size_t i = 0;
  for (auto key : path) {
    // Counts the keys to find the last: for tools, exec, ask the third key is kept as the name to
    // set, and only the first two are descended into.
    if (++i == path.size()) {
      last = key;
      break;
    }
    if (!parent->is_object()) *parent = json::object();
    parent = &(*parent)[std::string(key)];
  }
  if (!parent->is_object()) *parent = json::object();
  (*parent)[std::string(last)] = std::move(value);
}
}  // namespace

void set_text_at_path(json& doc, KeyPath path, std::string_view value) { set_at_path(doc, path, std::string(value)); }
void set_bool_at_path(json& doc, KeyPath path, bool value) { set_at_path(doc, path, value); }

// Writes just these keys, so their neighbours in the same objects stay as they were. The safeBins
// list is replaced whole and not merged.
void apply_security_settings_to_config(json& config, const SecuritySettings& s) {
  set_text_at_path(config, {"agents", "defaults", "sandbox", "mode"}, text_name(s.sandbox.mode));
  set_text_at_path(config, {"agents", "defaults", "sandbox", "workspaceAccess"}, text_name(s.sandbox.workspace_access));
  set_text_at_path(config, {"tools", "exec", "host"}, text_name(s.exec.host));
  set_text_at_path(config, {"tools", "exec", "security"}, text_name(s.exec.security));
  set_text_at_path(config, {"tools", "exec", "ask"}, text_name(s.exec.ask));
  set_at_path(config, {"tools", "exec", "safeBins"}, json(s.exec.safe_bins));
  set_bool_at_path(config, {"tools", "elevated", "enabled"}, s.elevated.enabled);
  set_text_at_path(config, {"agents", "defaults", "elevatedDefault"}, text_name(s.elevated.default_level));
}

void apply_security_settings_to_approvals(json& doc, const SecuritySettings& s) {
  // A file can be valid JSON and still hold a list or a number; such a document is replaced by an
  // object before keys are set.
  if (!doc.is_object()) doc = json::object();
  doc["version"] = 1;
  // Returns the stored socket entry trimmed, or nothing when it is missing, blank or not a string,
  // so that the caller's replacement is used.
  auto kept = [&](const char* key) -> std::optional<std::string> {
    const json* v = find_path(&doc, {"socket", key});
    if (!v || !v->is_string()) return std::nullopt;
    std::string t = text::trim(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
  };
  const std::string socket_path = kept("path").value_or(text::path_text(exec_approvals_socket_path()));
  // A stored token is kept, so repeated saves do not change it. value_or builds its argument
  // either way; the new token, two UUIDs joined to 64 hex digits, is dropped when one exists.
  const std::string token = kept("token").value_or(hex_without_hyphens(uuid_v4()) + hex_without_hyphens(uuid_v4()));
  set_text_at_path(doc, {"socket", "path"}, socket_path);
  set_text_at_path(doc, {"socket", "token"}, token);
  // Only a missing key is filled in; existing agents entries belong to the gateway and are left
  // untouched.
  if (!doc.contains("agents")) doc["agents"] = json::object();
  set_text_at_path(doc, {"defaults", "security"}, text_name(s.exec.security));
  set_text_at_path(doc, {"defaults", "ask"}, text_name(s.exec.ask));
  set_text_at_path(doc, {"defaults", "askFallback"}, text_name(s.exec.ask_fallback));
  set_bool_at_path(doc, {"defaults", "autoAllowSkills"}, s.exec.auto_allow_skills);
}

std::string json_file_text(const json& doc) { return dump_pretty(doc) + "\n"; }

Status write_json_file(const fs::path& path, const json& doc) {
  std::error_code ec;
  const fs::path parent = path.parent_path();
  // A bare file name has an empty parent, for which there is no folder to create.
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return fail("failed to create " + text::path_text(parent) + ": " + ec.message());
  }
  std::string content;
  try {
    // The text is built in full before the file is touched, so a failure to serialize leaves the
    // old file as it was.
    content = json_file_text(doc);
  } catch (const std::exception& e) {
    return fail(std::string("failed to serialize json: ") + e.what());
  }
  // Private mode matters because the approvals document carries the socket token.
  if (auto w = files::write_atomic(path, content, files::Mode::Private); !w)
    return fail("failed to write " + text::path_text(path) + ": " + w.error());
  return {};
}

}  // namespace kestrimon::agent_settings
