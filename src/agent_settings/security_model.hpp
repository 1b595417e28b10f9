#pragma once
// The security settings record, where each field lives in the gateway's configuration document
// and in the execution-approvals file, and the small path setters used to write them.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kestrimon::agent_settings {

namespace fs = std::filesystem;

// Values in their fixed order, which is also their rank where two are compared.
enum class ExecHost { Sandbox, Gateway, Node };
enum class ExecSecurity { Deny, Allowlist, Full };  // strictest first
enum class ExecAsk { Off, OnMiss, Always };         // least demanding first
enum class SandboxMode { Off, NonMain, All };
enum class WorkspaceAccess { None, Ro, Rw };
enum class ElevatedLevel { Off, On, Ask, Full };

std::string_view text_name(ExecHost v);
std::string_view text_name(ExecSecurity v);
std::string_view text_name(ExecAsk v);
std::string_view text_name(SandboxMode v);
std::string_view text_name(WorkspaceAccess v);
std::string_view text_name(ElevatedLevel v);

struct SecuritySandboxSettings {
  SandboxMode mode = SandboxMode::Off;
  WorkspaceAccess workspace_access = WorkspaceAccess::Rw;
  bool operator==(const SecuritySandboxSettings&) const = default;
};
struct SecurityExecSettings {
  ExecHost host = ExecHost::Gateway;
  ExecSecurity security = ExecSecurity::Allowlist;
  ExecAsk ask = ExecAsk::Off;
  ExecSecurity ask_fallback = ExecSecurity::Allowlist;
  bool auto_allow_skills = true;
  std::vector<std::string> safe_bins;
  bool operator==(const SecurityExecSettings&) const = default;
};
struct SecurityElevatedSettings {
  bool enabled = true;
  ElevatedLevel default_level = ElevatedLevel::Off;
  bool allow_from_configured = false;
  bool operator==(const SecurityElevatedSettings&) const = default;
};
struct SecurityApprovalSettings {
  bool forward_to_chat = true;
  bool operator==(const SecurityApprovalSettings&) const = default;
};
struct SecuritySettings {
  SecuritySandboxSettings sandbox;
  SecurityExecSettings exec;
  SecurityElevatedSettings elevated;
  SecurityApprovalSettings approvals;
  bool operator==(const SecuritySettings&) const = default;
};

// The default safe tools, in order.
const std::vector<std::string>& default_safe_bins();

// {sandbox, exec, elevated, approvals} with each record's keys in declared order.
ordered_json to_json(const SecuritySettings& s);
// The page's value: every field required, text names exact, unknown keys ignored. The error
// names the field and the kind of fault, never the value sent.
Result<SecuritySettings> read_security_settings(const json& v);

// The payload of "config.get".
struct OpenClawConfigSnapshot {
  std::optional<std::string> path;
  std::optional<std::string> hash;
  std::optional<json> config;
};
Result<OpenClawConfigSnapshot> read_config_snapshot(const json& payload);

// `<data>/.openclaw/exec-approvals.json`, the file the gateway reads, and its socket beside it.
fs::path exec_approvals_path();
fs::path exec_approvals_socket_path();

struct ExecApprovals {
  fs::path path;
  json document;
  bool broken = false;  // the file exists but is not valid JSON; never written over
};
// A missing file gives a fresh document; any other failure to read it is an error
// "failed to read {path}: {system text}".
Result<ExecApprovals> load_exec_approvals();

SecuritySettings security_settings_from_config(const json* config, const json& approvals);
SecuritySettings normalize_security_settings(SecuritySettings s);
void apply_security_settings_to_config(json& config, const SecuritySettings& s);
void apply_security_settings_to_approvals(json& approvals, const SecuritySettings& s);

using KeyPath = std::initializer_list<std::string_view>;
json& ensure_object_at_path(json& doc, KeyPath path);
void set_text_at_path(json& doc, KeyPath path, std::string_view value);
void set_bool_at_path(json& doc, KeyPath path, bool value);

// The file's bytes: two-space pretty JSON, keys sorted, one final line feed.
std::string json_file_text(const json& doc);
// Creates the parent folders and replaces the file atomically, readable by its owner only.
Status write_json_file(const fs::path& path, const json& doc);

}  // namespace kestrimon::agent_settings
