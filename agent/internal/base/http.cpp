#include "agent/internal/base/http.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tovrel::base {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string headerValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return "";
}

bool isIPLiteral(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  std::string s(text);
  unsigned char addr[16];
  return inet_pton(AF_INET, s.c_str(), addr) == 1 || inet_pton(AF_INET6, s.c_str(), addr) == 1;
}

bool isLoopbackIP(std::string_view literal) {
  if (literal.empty() || literal.size() > 63) return false;
  std::string s(literal);
  unsigned char a4[4];
  if (inet_pton(AF_INET, s.c_str(), a4) == 1) return a4[0] == 127;
  unsigned char a6[16];
  if (inet_pton(AF_INET6, s.c_str(), a6) != 1) return false;
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a6, kLoopback, 16) == 0) return true;
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a6, kMappedPrefix, 12) == 0 && a6[12] == 127;
}

}  // namespace tovrel::base
