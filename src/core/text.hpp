#pragma once
// Small text helpers: Unicode trimming, UTF-8 checks and lossy conversion.
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrimon::text {

// True for code points with the Unicode White_Space property.
bool is_white_space(char32_t cp);

// Removes leading and trailing White_Space code points from UTF-8 text.
std::string_view trim_view(std::string_view s);
std::string trim(std::string_view s);
bool is_blank(std::string_view s);

// The trimmed text, or `fallback` when nothing is left.
std::string non_empty_or(std::string_view s, std::string_view fallback);

bool is_valid_utf8(std::string_view s);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view s);

// ASCII A-Z to a-z, other bytes unchanged.
std::string ascii_lower(std::string_view s);

// A path as text, invalid sequences replaced.
std::string path_text(const std::filesystem::path& p);

// The value of a hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

}  // namespace kestrimon::text
