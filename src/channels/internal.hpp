#pragma once
// The channels' own pieces; only this folder and its tests use them.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "channels/channels.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kestrimon::channels {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Shared helpers

// "200 OK", "502 Bad Gateway"; a code without a standard phrase stands alone.
std::string http_status_text(long status);
// `base` without trailing "/" followed by `path_and_query`.
std::string join_url(std::string_view base, std::string_view path_and_query);
// Why a text is no JSON, without quoting it: the reader's position and kind, or "not UTF-8 text".
Result<json> parse_untrusted_json(std::string_view text);
// An existing file read for a rewrite: missing gives nothing; a read or parse failure names the
// file and the kind of fault, never its content.
Result<std::optional<json>> read_json_document(const fs::path& file);

// ---------------------------------------------------------------------------------------------
// WeChat login

// The login QR code of `content` as "data:image/svg+xml;base64,..." or "生成二维码失败: {}".
Result<std::string> render_qr_svg(std::string_view content);
// The SVG document itself (before Base64), with the module count it drew.
Result<std::string> qr_svg_document(std::string_view content, int* modules = nullptr);
// True when `value` is an integer equal to 0 (no fraction, exponent or text).
bool is_zero_integer(const json& value);

// ---------------------------------------------------------------------------------------------
// WeChat account store

// `ilink_bot_id` with every "@" and "." replaced by "-".
std::string account_id_from_bot_id(std::string_view bot_id);
// Nothing when `id` may name a file; else the kind of fault.
std::optional<std::string> account_id_fault(std::string_view id);
// RFC 3339 in UTC with "+00:00" and a fraction of 3, 6 or 9 digits only when it is not zero.
std::string format_saved_at(std::chrono::system_clock::time_point t);

// ---------------------------------------------------------------------------------------------
// Feishu

// The raw-response log text: every "...access_token" member's value and every occurrence of
// `secret` masked in the whole text, then cut to its first `limit` characters (code points).
std::string mask_feishu_body(std::string_view body, std::string_view secret, size_t limit = 1000);
// The body decoded by the charset of `content_type` (UTF-8 unless Latin-1 or ASCII is named);
// invalid sequences are replaced.
std::string decode_body(std::string_view body, std::string_view content_type);
// "code" as a signed 64-bit integer; -1 when missing or not an integer that fits.
int64_t feishu_code(const json& answer);

}  // namespace kestrimon::channels
