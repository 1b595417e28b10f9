#include "core/url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>
// Boost.URL is used header-only: its implementation is compiled here, once.
#include <boost/url/src.hpp>

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace kestrimon::url {
namespace urls = boost::urls;
namespace {

constexpr urls::grammar::lut_chars kFormSafe("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-._");
// What a path, query or fragment may hold besides escapes: unreserved, sub-delims, ":@/?".
constexpr urls::grammar::lut_chars kAddressChars = urls::unreserved_chars + "!$&'()*+,;=:@/?";

// The schemes whose addresses always have a host, as browsers treat them.
constexpr std::array<std::string_view, 5> kWebSchemes = {"http", "https", "ws", "wss", "ftp"};

// Whether text[i] is the "%" of an escape.
bool starts_escape(std::string_view text, size_t i) {
  return text[i] == '%' && i + 2 < text.size() && text::hex_digit_value(text[i + 1]) >= 0 &&
         text::hex_digit_value(text[i + 2]) >= 0;
}

// `text` with every byte an address may not hold percent-encoded; a "%" that starts an escape and
// the first "#" stay as they are.
std::string escape_disallowed(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  bool seen_hash = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (starts_escape(text, i) || kAddressChars(c) || (c == '#' && !seen_hash)) {
      seen_hash = seen_hash || c == '#';
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

Address from_view(const urls::url_view& u) {
  Address a;
  a.scheme = text::ascii_lower(u.scheme());
  if (u.has_authority()) {
    a.authority = std::string(u.encoded_authority());
    a.has_userinfo = u.has_userinfo();
    a.host = text::ascii_lower(u.encoded_host());
    if (u.has_port()) a.port = std::string(u.port());
  }
  a.path = std::string(u.encoded_path());
  if (u.has_query()) a.query = std::string(u.encoded_query());
  if (u.has_fragment()) a.fragment = std::string(u.encoded_fragment());
  return a;
}

bool valid_scheme(std::string_view scheme) {
  return !scheme.empty() && urls::parse_uri(std::string(scheme) + ":").has_value();
}

// Why the authority of a web address does not parse.
std::string authority_error(std::string_view authority) {
  std::string_view host_port = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  const auto bracket = host_port.find(']');
  const auto colon = host_port.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    const std::string_view port = host_port.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return "invalid port number";
  }
  return "invalid domain character";
}

}  // namespace

std::string Address::before_query() const {
  return scheme + ":" + (authority ? "//" + *authority : std::string()) + path;
}

std::optional<uint16_t> Address::port_number() const {
  if (!port || port->empty() || port->size() > 5) return std::nullopt;
  const unsigned long n = std::stoul(*port);
  if (n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

Result<Address> parse(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return fail(parsed.error().message());
  // After an authority the path is empty or starts with "/". The parser ends a port at its first
  // non-digit ("h:8a/"), and takes a dotted quad at the start of a longer host for the whole host
  // ("127.0.0.1.evil.example/"), leaving the rest for a path.
  auto broken = [](const Address& a) { return a.authority && !a.path.empty() && a.path.front() != '/'; };
  Address address = from_view(*parsed);
  if (!broken(address)) return address;
  if (parsed->host_type() != urls::host_type::ipv4) return fail("invalid authority");
  // Read once more with the first digit masked as a letter, which makes the host a name, and take
  // the host and authority from the text at the places found.
  const size_t host_at = static_cast<size_t>(parsed->encoded_host().data() - parsed->buffer().data());
  std::string masked(text);
  masked[host_at] = 'x';
  auto again = urls::parse_uri(masked);
  if (!again) return fail("invalid authority");
  address = from_view(*again);
  if (broken(address)) return fail("invalid authority");
  const size_t authority_at = static_cast<size_t>(again->encoded_authority().data() - again->buffer().data());
  address.authority = std::string(text.substr(authority_at, address.authority->size()));
  address.host = text::ascii_lower(text.substr(host_at, address.host.size()));
  return address;
}

Result<Address> parse_web(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) return fail("relative URL without a base");
  const std::string scheme = text::ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (std::find(kWebSchemes.begin(), kWebSchemes.end(), scheme) == kWebSchemes.end())
    return parse(scheme + ":" + escape_disallowed(rest));

  rest.remove_prefix(std::min(rest.find_first_not_of("/\\"), rest.size()));
  const std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  // The last "@" ends the user info; an earlier one belongs to it.
  std::string written(authority);
  for (size_t at = written.find('@'); at != std::string::npos && at < written.rfind('@'); at = written.find('@', at))
    written.replace(at, 1, "%40");
  std::string tail(rest.substr(authority.size()));
  const size_t path_end = std::min(tail.find_first_of("?#"), tail.size());
  std::replace(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(path_end), '\\', '/');
  if (path_end == 0) tail.insert(0, "/");

  auto address = parse(scheme + "://" + written + escape_disallowed(tail));
  if (!address || address->authority != written) return fail(authority_error(authority));
  if (address->host.empty()) return fail("empty host");
  if (address->port && !address->port->empty() && !address->port_number()) return fail("invalid port number");
  if (address->host.find('%') != std::string::npos) return fail("invalid domain character");
  return address;
}

bool is_loopback_host(std::string_view host) {
  const std::string h = text::ascii_lower(host);
  if (h == "localhost") return true;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    auto v6 = urls::parse_ipv6_address(std::string_view(h).substr(1, h.size() - 2));
    return v6 && v6->is_loopback();
  }
  auto v4 = urls::parse_ipv4_address(h);
  return v4 && (v4->to_uint() >> 24) == 127;
}

std::string percent_encode(std::string_view text) { return urls::encode(text, urls::unreserved_chars); }

std::optional<std::string> percent_decode(std::string_view text) {
  auto checked = urls::make_pct_string_view(text);
  if (!checked) return std::nullopt;
  return checked->decode();
}

std::string form_encode(std::string_view text) {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return urls::encode(text, kFormSafe, opts);
}

std::string form_decode(std::string_view text) {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  // A stray "%" is escaped first, so that decoding gives it back as it was.
  std::string checked;
  for (size_t i = 0; i < text.size(); ++i) {
    checked += text[i] == '%' && !starts_escape(text, i) ? std::string_view("%25") : text.substr(i, 1);
  }
  return text::utf8_lossy(urls::make_pct_string_view(checked)->decode(opts));
}

std::vector<std::string_view> query_pieces(std::string_view query) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= query.size()) {
    const size_t end = std::min(query.find('&', start), query.size());
    if (end > start) pieces.push_back(query.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

Pairs form_pairs(std::string_view query) {
  Pairs pairs;
  for (std::string_view piece : query_pieces(query)) {
    const auto eq = piece.find('=');
    pairs.emplace_back(form_decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
  }
  return pairs;
}

std::string form_query(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) out += (out.empty() ? "" : "&") + form_encode(name) + "=" + form_encode(value);
  return out;
}

}  // namespace kestrimon::url
