// URL parsing with Go net/url semantics, which the product's URL rules are written against:
// scheme lower-cased, optional user information, host with optional port (IPv6 in brackets),
// path, raw query and fragment. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"

namespace tovrel::base {

struct Url {
  std::string scheme;    // lower case
  std::string opaque;    // for "scheme:opaque" forms without "//"
  bool hasUser = false;  // user information present (even empty "@")
  std::string user;      // decoded user name
  bool hasPassword = false;
  std::string password;     // decoded
  std::string host;         // host[:port], IPv6 with brackets, as written (percent-decoded)
  std::string path;         // decoded path
  std::string rawPath;      // as written, when it differs from the encoded form of path
  bool omitHost = false;    // "scheme:/path": no "//" to write back
  bool forceQuery = false;  // "?" present with empty query
  std::string rawQuery;
  std::string fragment;  // decoded

  std::string hostname() const;  // host without port and brackets
  std::string port() const;      // port digits or empty
  // Go's URL.String(): the URL written out again.
  std::string toString() const;
};

// Go's url.Parse. Errors read like Go's: parse "<text>": <reason>.
Result<Url> parseUrl(std::string_view text);

// Joins a base path and a suffix ("/v1" + "/models").
std::string joinUrlPath(std::string_view base, std::string_view suffix);

}  // namespace tovrel::base
