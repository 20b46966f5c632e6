/*
 * Checks an address in stages and returns the first failure: the origin, the shape of the path,
 * the revision, then the file name. Each message quotes the whole address.
 */
#include "agent/internal/testing/pinned_url.h"

#include <algorithm>
#include <string>
#include <vector>

#include "agent/internal/base/text.h"
#include "agent/internal/base/url.h"

namespace tovrel::testing {

base::Status checkRevisionPinnedURL(std::string_view url, std::string_view filename) {
  const std::string shown = base::quote(url);
  auto parsed = base::parseUrl(url);
  if (!parsed) return base::failWrap(shown, parsed.error());
  if (parsed->scheme != "https" || parsed->host != "huggingface.co" || parsed->hasUser ||
      !parsed->rawQuery.empty() || !parsed->fragment.empty()) {
    return base::fail(shown + " is not a plain https address on huggingface.co");
  }
  // "", owner, repository, "resolve", revision, path...
  const std::vector<std::string> parts = base::split(parsed->path, "/");
  // The path "/o/r/resolve/abc/f.bin" splits into six parts, the first empty because of the
  // leading slash. Six is therefore the minimum, and it keeps the uses of parts[4] and
  // parts.begin() + 5 below in range.
  if (parts.size() < 6 || !parts[0].empty() || parts[1].empty() || parts[2].empty() ||
      parts[3] != "resolve") {
    return base::fail(shown + " does not name a file as /<owner>/<repository>/resolve/<revision>/<path>");
  }
  const std::string& revision = parts[4];
  // A branch such as "main" can move to other content, so only a full-length hash passes; a
  // shortened or upper-case one is refused.
  const bool commit = revision.size() == 40 && std::all_of(revision.begin(), revision.end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                      });
  if (!commit) return base::fail(shown + " names the revision " + base::quote(revision) + ", not a commit");
  if (parts.back() != filename || std::any_of(parts.begin() + 5, parts.end(), [](const std::string& p) {
        return p.empty() || p == "." || p == "..";
      })) {
    return base::fail(shown + " does not end in the file " + base::quote(filename));
  }
  return {};
}

}  // namespace tovrel::testing
