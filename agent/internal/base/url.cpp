/*
 * Parses URL text into a Url and writes one back, with percent-encoding rules that depend on the
 * part of the URL. parseUrl cuts off the fragment and hands the rest to parseWithoutFragment,
 * which takes away scheme, query and authority in that order and leaves the path. Parts are cut
 * from the raw text before they are unescaped, so an encoded delimiter does not split anything.
 * Url::toString goes the other way through escape and prefers the path's original spelling where
 * it still matches.
 */
#include "agent/internal/base/url.h"

#include <algorithm>

#include "agent/internal/base/text.h"

namespace tovrel::base {
namespace {

// Selects the character rules in escape and unescape. kZone is the stretch of a bracketed IPv6
// host from "%25" up to the closing bracket.
enum class Part { kPath, kHost, kZone, kUserPassword, kFragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isOneOf(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether byte c must be percent-encoded in this part of a URL.
bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c)) return false;
  if ((part == Part::kHost || part == Part::kZone) && isOneOf(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (isOneOf(c, "-_.~")) return false;
  if (isOneOf(c, "$&+,/:;=?@")) {
    switch (part) {
      case Part::kPath:
        return c == '?';
      case Part::kUserPassword:
        return c == '@' || c == '/' || c == '?' || c == ':';
      case Part::kFragment:
        return false;
      default:
        break;
    }
  }
  return part != Part::kFragment || !isOneOf(c, "!()*");
}

std::string escape(std::string_view s, Part part) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (shouldEscape(c, part)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Near the end this may be shorter than three bytes. "%4" fails as an odd count of digits,
      // and a lone "%" decodes to an empty string, which the size check below refuses.
      const std::string_view escaped = s.substr(i, 3);
      const std::optional<std::string> byte = hexDecode(escaped.substr(1));  // two hex digits
      const bool wellFormed = byte && byte->size() == 1;
      const auto v = static_cast<unsigned char>(wellFormed ? byte->front() : 0);
      const bool percent = escaped == "%25";
      // A host may escape only non-ASCII bytes (and "%25", which opens an IPv6 zone); a zone
      // only what it could have written plainly.
      if (!wellFormed || (part == Part::kHost && v < 0x80 && !percent) ||
          (part == Part::kZone && !percent && v != ' ' && shouldEscape(v, Part::kHost))) {
        return fail("invalid URL escape " + quote(escaped));
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    // Plain non-ASCII bytes pass in a host; only ASCII ones are tested.
    if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && shouldEscape(c, part)) {
      return fail("invalid character " + quote(s.substr(i, 1)) + " in host name");
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// Accepts an empty text, a lone ":" or a colon followed by digits.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    // '%' passes here because unescape checks the escapes later, and '@' because the authority is
    // split at its last one.
    if (!isAlnum(c) && !isOneOf(c, "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

// Whether s is written in a form that decodes to what it says (sub-delimiters, brackets and
// escapes allowed as written).
bool validEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    if (!isOneOf(c, "!$&'()*+,;=:@[]%") && shouldEscape(c, Part::kPath)) return false;
  }
  return true;
}

// Returns the decoded host with its brackets and port still in place; splitHostPort separates them
// on demand.
Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return fail("invalid port " + quote(colonPort) + " after host");
    // Each piece follows its own rules: "[fe80::1%25en0]:80" is cut into "[fe80::1", "%25en0" and
    // "]:80", and gives "[fe80::1%en0]:80".
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      std::string out = TOVREL_TRY(unescape(host.substr(0, zone), Part::kHost));
      out += TOVREL_TRY(unescape(host.substr(zone, close - zone), Part::kZone));
      out += TOVREL_TRY(unescape(host.substr(close), Part::kHost));
      return out;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return fail("invalid port " + quote(colonPort) + " after host");
  }
  return unescape(host, Part::kHost);
}

Status parseAuthority(std::string_view authority, Url& u) {
  // The last '@' divides, so an earlier one stays in the user name or password: "a@b@h" has host
  // "h".
  const size_t at = authority.rfind('@');
  u.host = TOVREL_TRY(parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return fail("net/url: invalid userinfo");
  // Set even for an empty name, as in "@h", so that toString can write the '@' back.
  u.hasUser = true;
  // Only the first colon divides: "u:p:q" gives the password "p:q".
  const size_t colon = userinfo.find(':');
  u.user = TOVREL_TRY(unescape(userinfo.substr(0, colon), Part::kUserPassword));
  if (colon != std::string_view::npos) {
    u.hasPassword = true;
    u.password = TOVREL_TRY(unescape(userinfo.substr(colon + 1), Part::kUserPassword));
  }
  return {};
}

// Splits "scheme:rest"; no scheme when the text does not start with one.
Status splitScheme(std::string_view text, std::string& scheme, std::string_view& rest) {
  rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter, so "1a:b" has none; that is not yet an error here.
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      scheme = toLowerASCII(text.substr(0, i));
      rest = text.substr(i + 1);
    }
    return {};
  }
  return {};
}

bool hasControlCharacter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

Result<Url> parseWithoutFragment(std::string_view text) {
  if (hasControlCharacter(text)) return fail("net/url: invalid control character in URL");
  Url u;
  if (text == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest;
  TOVREL_TRYV(splitScheme(text, u.scheme, rest));

  // A single '?' at the very end is kept as a flag, since rawQuery would be empty and toString
  // could not tell "/a?" from "/a". "/a?b?" takes the other branch with the query "b?".
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);  // a rootless path: "mailto:x@y"
      return u;
    }
    // "a:b/c" would read as a scheme: a relative path's first segment holds no colon.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    TOVREL_TRYV(parseAuthority(authority, u));
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omitHost = true;
  }

  u.path = TOVREL_TRY(unescape(rest, Part::kPath));
  // The original spelling is kept only where encoding the decoded path again would lose it:
  // "/a%2Fb" decodes to "/a/b", which is encoded as "/a/b".
  if (escape(u.path, Part::kPath) != rest) u.rawPath = std::string(rest);
  return u;
}

// host[:port] split; the port only when it is all digits.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort) {
  // Both results are views into the text behind hostPort, which must outlive them.
  std::string_view host = hostPort, port;
  const size_t colon = host.rfind(':');
  // In "[::1]" the last colon is followed by "1]", which is no port, so the address stays whole
  // and then loses its brackets.
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

std::string escapedPath(const Url& u) {
  // rawPath counts only while it still decodes to path, so a path changed after parsing is encoded
  // afresh.
  if (!u.rawPath.empty() && validEncodedPath(u.rawPath)) {
    auto decoded = unescape(u.rawPath, Part::kPath);
    if (decoded && *decoded == u.path) return u.rawPath;
  }
  // escape would turn the star into "%2A".
  if (u.path == "*") return "*";
  return escape(u.path, Part::kPath);
}

}  // namespace

std::string Url::hostname() const { return std::string(splitHostPort(host).first); }

std::string Url::port() const { return std::string(splitHostPort(host).second); }

std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    // The authority is left out for a relative URL and for one parsed from the form "file:/a",
    // unless a host or user is there to write.
    if ((!scheme.empty() || !host.empty() || hasUser) && !(omitHost && host.empty() && !hasUser)) {
      if (!host.empty() || !path.empty() || hasUser) out += "//";
      if (hasUser) {
        out += escape(user, Part::kUserPassword);
        if (hasPassword) {
          out += ':';
          out += escape(password, Part::kUserPassword);
        }
        out += '@';
      }
      // The '%' before an IPv6 zone becomes "%25" again.
      out += escape(host, Part::kHost);
    }
    const std::string p = escapedPath(*this);
    // Keeps a relative path from running into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // "this:that" as the first segment of a relative path would read as a scheme.
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out += '#';
    out += escape(fragment, Part::kFragment);
  }
  return out;
}

Result<Url> parseUrl(std::string_view text) {
  const size_t hash = text.find('#');
  const std::string_view beforeFragment = text.substr(0, hash);
  auto u = parseWithoutFragment(beforeFragment);
  if (!u) return fail("parse " + quote(beforeFragment) + ": " + u.error().text());
  if (hash == std::string_view::npos) return u;
  const std::string_view rawFragment = text.substr(hash + 1);
  // The fragment is held to the same rule as the rest: no control characters anywhere.
  if (hasControlCharacter(rawFragment))
    return fail("parse " + quote(text) + ": net/url: invalid control character in URL");
  auto fragment = unescape(rawFragment, Part::kFragment);
  if (!fragment) return fail("parse " + quote(text) + ": " + fragment.error().text());
  u->fragment = std::move(*fragment);
  return u;
}

// Joins with exactly one slash: "a//" and "/b" give "a/b". An empty suffix returns base as it is,
// trailing slashes included.
std::string joinUrlPath(std::string_view base, std::string_view suffix) {
  if (suffix.empty()) return std::string(base);
  std::string out = trimRight(base, "/");
  out += '/';
  out += trimLeft(suffix, "/");
  return out;
}

}  // namespace tovrel::base
