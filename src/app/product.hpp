/*
 * Compile-time product constants; kLowerName also forms folder and file names on disk.
 */
#pragma once
namespace kestrimon::product {
inline constexpr const char* kName = "Kestrimon";
inline constexpr const char* kLowerName = "kestrimon";
inline constexpr const char* kVersion = "0.2.34";
}  // namespace kestrimon::product
