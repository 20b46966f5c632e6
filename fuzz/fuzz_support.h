// Helpers of the fuzz targets: an input cut into parts, texts with long runs made from it, a
// scratch folder removed afterwards, and an HTTP client that answers each request with the next
// part of the input. Single-threaded.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/http.h"

namespace tovrel::fuzzing {

// Parts of an input are separated by this line.
inline constexpr std::string_view kPartSeparator = "\n--\n";

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::vector<std::string_view> splitParts(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(kPartSeparator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + kPartSeparator.size());
  }
}

// Texts with long runs, which a fuzzer seldom writes itself: the input's first byte gives the run
// length, from runBytes - 128 to runBytes + 127; the rest is cut into parts at kPartSeparator, and
// the second, fourth, sixth and eighth part are each a piece repeated until it makes at least that
// many bytes. The other parts (the last one holds all after the eighth) are taken as they are.
inline std::string withLongRuns(std::string_view input, size_t runBytes) {
  if (input.empty()) return {};
  const size_t run = runBytes - 128 + static_cast<unsigned char>(input[0]);
  std::string_view rest = input.substr(1);
  std::string text;
  for (int part = 0;; ++part) {
    const size_t at = part < 8 ? rest.find(kPartSeparator) : std::string_view::npos;
    const std::string_view piece = rest.substr(0, at);
    if (part % 2 == 0) {
      text.append(piece);
    } else if (!piece.empty()) {
      const size_t start = text.size();
      while (text.size() - start < run) text.append(piece);
    }
    if (at == std::string_view::npos) return text;
    rest.remove_prefix(at + kPartSeparator.size());
  }
}

// A fresh folder under the system's temporary folder, removed with all it holds.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovrel-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Answers request N with part N of a script (none left: a transfer failure). A part is
// "<status> [<content type>]", a line break, then the body, which reaches onBody in pieces of
// at most 1000 bytes so that readers see lines split across pieces. Where the body holds
// kEcho, that word is replaced by the first match of the request body's echo marker ("tovrel-"
// and 24 hex digits), so that answers can echo a probe's challenge.
class ScriptedHttpClient final : public base::HttpClient {
 public:
  static constexpr std::string_view kEcho = "@ECHO@";

  explicit ScriptedHttpClient(std::vector<std::string_view> parts)
      : base::HttpClient(base::HttpClientOptions{}), parts_(std::move(parts)) {}

  base::Result<base::HttpResponse> perform(const base::Context&, const base::HttpRequest& request) override {
    if (next_ >= parts_.size()) return base::fail("scripted transfer failed");
    std::string_view part = parts_[next_++];
    const size_t eol = part.find('\n');
    const std::string_view head = part.substr(0, eol);
    std::string body(eol == std::string_view::npos ? std::string_view() : part.substr(eol + 1));
    replaceEcho(body, request.body);

    base::HttpResponse response;
    response.status = std::strtol(std::string(head).c_str(), nullptr, 10);
    if (const size_t space = head.find(' '); space != std::string_view::npos) {
      response.headers.emplace_back("Content-Type", std::string(head.substr(space + 1)));
    }
    response.effectiveUrl = request.url;
    if (request.onResponse) TOVREL_TRYV(request.onResponse(response.status, response.headers));
    if (!request.onBody) {
      if (body.size() > request.maxBodyBytes) return base::fail("response body too large");
      response.body = std::move(body);
      return response;
    }
    for (size_t at = 0; at < body.size(); at += 1000) {
      TOVREL_TRYV(request.onBody(std::string_view(body).substr(at, 1000)));
    }
    return response;
  }

 private:
  static void replaceEcho(std::string& body, std::string_view request) {
    constexpr std::string_view kMarker = "tovrel-";
    std::string_view echo;
    for (size_t at = request.find(kMarker); at != std::string_view::npos;
         at = request.find(kMarker, at + 1)) {
      std::string_view candidate = request.substr(at, kMarker.size() + 24);
      if (candidate.size() == kMarker.size() + 24 &&
          candidate.substr(kMarker.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos) {
        echo = candidate;
        break;
      }
    }
    for (size_t at = body.find(kEcho); at != std::string::npos; at = body.find(kEcho, at + echo.size())) {
      body.replace(at, kEcho.size(), echo);
    }
  }

  std::vector<std::string_view> parts_;
  size_t next_ = 0;
};

}  // namespace tovrel::fuzzing
