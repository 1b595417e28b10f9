#pragma once
// Web addresses: taking them apart, percent-encoding, form-encoded query texts and the one rule
// for addresses that never leave this machine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace kestrimon::url {

// An absolute address in its parts. The parts keep their percent-escapes as written.
struct Address {
  std::string scheme;                    // lower case
  std::optional<std::string> authority;  // as written: user info and port included
  bool has_userinfo = false;
  std::string host;                  // lower case; an IPv6 address in its brackets; empty without authority
  std::optional<std::string> port;   // the digits as written ("" when the colon stands alone)
  std::string path;                  // as written
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // scheme ":" ["//" authority] path: the address without its query and fragment.
  std::string before_query() const;
  // The port as a number; nothing without one, or when it is no port number.
  std::optional<uint16_t> port_number() const;
};

// An absolute address by the generic syntax; fails on anything an address may not hold.
Result<Address> parse(std::string_view text);

// An absolute address as a browser reads one that a person typed. For http, https, ws, wss and
// ftp any run of slashes and backslashes after the scheme opens the authority, a backslash before
// the query counts as a slash and a missing path is "/"; in every scheme the characters that an
// address may not hold are percent-encoded in the path, query and fragment. Errors: "relative URL
// without a base", "empty host", "invalid port number", "invalid domain character".
Result<Address> parse_web(std::string_view text);

// localhost, 127.0.0.0/8 and ::1 (a host as `Address::host` has it, IPv6 in brackets): the
// addresses that reach only this machine.
bool is_loopback_host(std::string_view host);

// Percent-encodes every byte but the unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view text);
// Decodes every escape; nothing when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text);

// application/x-www-form-urlencoded: letters, digits and * - . _ stay, a space becomes "+", every
// other byte is escaped.
std::string form_encode(std::string_view text);
// The reverse: "+" is a space, escapes are decoded, a "%" without two hexadecimal digits stays as
// it is, and invalid UTF-8 in the result becomes U+FFFD.
std::string form_decode(std::string_view text);

using Pairs = std::vector<std::pair<std::string, std::string>>;
// The decoded name=value pairs of a query text (without the "?"), in order; empty pieces between
// "&" are skipped and a piece without "=" has an empty value.
Pairs form_pairs(std::string_view query);
// The pieces of a query text as written, in order, without the empty ones.
std::vector<std::string_view> query_pieces(std::string_view query);
// name=value pairs form-encoded and joined with "&".
std::string form_query(const Pairs& pairs);

}  // namespace kestrimon::url
