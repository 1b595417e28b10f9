/*
 * Verifies a minisign signature over bytes in memory or over a file. Both overloads first parse
 * the key and signature texts and compare the key ids, so malformed input fails before any data is
 * read. The prehashed form then verifies the BLAKE2b-512 digest of the data, the legacy form the
 * data itself. Both forms end in check, which also verifies the second signature that binds the
 * trusted comment to the first one.
 */
#include "host/minisign.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

namespace kestrimon::host {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// Includes the trailing space: the prefix is cut off by its length, and the bytes after it are
// what the global signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";

struct PublicKey {
  std::array<uint8_t, 8> key_id;
  std::array<uint8_t, 32> key;
};

struct SignatureFile {
  // Tells whether the signed message is the BLAKE2b-512 digest of the data (true) or the data
  // itself.
  bool prehashed = false;
  std::array<uint8_t, 8> key_id;
  std::array<uint8_t, 64> signature;
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature;
};

// Lines without their line feed and a carriage return before it.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which has to outlive them. "a\r\nb\n" gives "a" and "b", and
  // blank lines at the end are dropped, so extra line feeds there do not upset the line count in
  // parse_signature.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && text::is_blank(out.back())) out.pop_back();
  return out;
}

std::optional<base64::Bytes> decode_line(std::string_view line) {
  return base64::decode(text::trim_view(line));
}

// Takes the first line that is neither blank nor an untrusted comment, which is why a bare key
// line works as well as a whole key file.
Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  auto key_line = std::find_if(lines.begin(), lines.end(), [](std::string_view l) {
    return !text::is_blank(l) && !l.starts_with(kUntrusted);
  });
  if (key_line == lines.end()) return fail("the public key is missing");
  auto bytes = decode_line(*key_line);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key; the copies below rely
  // on this size.
  if (!bytes || bytes->size() != 42) return fail("the public key is not a minisign public key");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("the public key uses an unsupported algorithm");
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Result<SignatureFile> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  // The count is tested first, so the fixed line indexes here and below stay in range.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail("the signature is not a minisign signature file");
  }
  auto sig = decode_line(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!sig || sig->size() != 74) return fail("the signature line is not valid");
  SignatureFile out;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else {
    return fail("the signature uses an unsupported algorithm");
  }
  std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());
  // Kept as written, with no trimming of spaces, because a changed byte would make the global
  // signature fail.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_line(lines[3]);
  if (!global || global->size() != 64) return fail("the global signature line is not valid");
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

Result<std::pair<PublicKey, SignatureFile>> parse_both(std::string_view pubkey_text, std::string_view sig_text) {
  auto key = parse_public_key(pubkey_text);
  if (!key) return fail(key.error());
  auto sig = parse_signature(sig_text);
  if (!sig) return fail(sig.error());
  // The id tells which key was used and proves nothing by itself; comparing it first gives a
  // clearer error than a failed signature would.
  if (key->key_id != sig->key_id) return fail("the signature was made with a different key");
  return std::pair{std::move(*key), std::move(*sig)};
}

// The checks after the signed message is known: the signature itself, then the trusted comment.
Status check(const PublicKey& key, const SignatureFile& sig, std::span<const uint8_t> message) {
  if (!crypto::verify(key.key, message, sig.signature)) return fail("the signature does not match the file");
  // The global signature covers the 64 signature bytes followed directly by the comment text, so a
  // 20-byte comment gives an 84-byte message.
  std::vector<uint8_t> global;
  global.reserve(64 + sig.trusted_comment.size());
  global.insert(global.end(), sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!crypto::verify(key.key, global, sig.global_signature)) {
    return fail("the trusted comment of the signature has been altered");
  }
  return {};
}

}  // namespace

Status verify_minisign(std::string_view pubkey_file_text, std::string_view sig_file_text,
                       std::span<const uint8_t> data) {
  auto parsed = parse_both(pubkey_file_text, sig_file_text);
  if (!parsed) return fail("signature verification failed: " + parsed.error());
  const auto& [key, sig] = *parsed;
  Status ok;
  if (sig.prehashed) {
    crypto::Blake2b512 h;
    h.update(data);
    auto digest = h.finish();
    ok = check(key, sig, digest);
  } else {
    ok = check(key, sig, data);
  }
  if (!ok) return fail("signature verification failed: " + ok.error());
  return {};
}

// Hashes a prehashed file in pieces, so its size does not matter for memory. The legacy form needs
// the message in one span and goes through a mapping to the other overload.
Status verify_minisign(std::string_view pubkey_file_text, std::string_view sig_file_text,
                       const std::filesystem::path& file) {
  auto parsed = parse_both(pubkey_file_text, sig_file_text);
  if (!parsed) return fail("signature verification failed: " + parsed.error());
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("signature verification failed: cannot read " + text::path_text(file));
  const auto& [key, sig] = *parsed;
  if (!sig.prehashed) {
    // The legacy form signs the whole file as one message: mapped, not read into memory.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      return fail("signature verification failed: cannot read " + text::path_text(file));
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file is verified as an empty span with a null
    // pointer. The mapping stays usable after the descriptor is closed.
    void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    ::close(fd);
    if (map == MAP_FAILED) return fail("signature verification failed: cannot read " + text::path_text(file));
    // Returned as it is, since the other overload has already put the common prefix on its error.
    auto ok = verify_minisign(pubkey_file_text, sig_file_text,
                              std::span<const uint8_t>(static_cast<const uint8_t*>(map), size));
    if (map) ::munmap(map, size);
    return ok;
  }
  crypto::Blake2b512 h;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and ends the loop, but its bytes still count: 100000
    // bytes are hashed as 65536 and then 34464.
    h.update({reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(in.gcount())});
  }
  // Separates a read error from the normal end of the file, which also stops the loop.
  if (in.bad()) return fail("signature verification failed: cannot read " + text::path_text(file));
  auto digest = h.finish();
  if (auto ok = check(key, sig, digest); !ok) return fail("signature verification failed: " + ok.error());
  return {};
}

}  // namespace kestrimon::host
