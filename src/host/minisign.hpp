#pragma once
// Verification of minisign signatures (Ed25519; the prehashed BLAKE2b-512 form "ED" and the
// legacy form "Ed"), as the minisign tool writes them.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/result.hpp"

namespace kestrimon::host {

// `pubkey_file_text`: the public-key file (an untrusted comment line, then the key line), or the
// key line alone. `sig_file_text`: the whole signature file (untrusted comment, signature, trusted
// comment, global signature). Succeeds only when the key ids match, the signature covers the data
// and the global signature covers the signature and the trusted comment.
Status verify_minisign(std::string_view pubkey_file_text, std::string_view sig_file_text,
                       std::span<const uint8_t> data);
Status verify_minisign(std::string_view pubkey_file_text, std::string_view sig_file_text,
                       const std::filesystem::path& file);

}  // namespace kestrimon::host
