/*
 * Checks that a model server on this computer has an acceptable address and answers with a usable
 * model list. CheckBackendHealth first normalizes the URL, then probes the health path and the
 * model list with one client, and passes the list's body to parseOpenAIModelList. The model list
 * decides the result; the health answer only adds to the message when the list fails as well. The
 * clients made here and a generator of random hex secrets can also be used on their own.
 */
#include "agent/internal/provider/common/loopback.h"

#include <unordered_set>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/text.h"

namespace tovrel::provider {

namespace {

constexpr size_t kHealthBodyLimit = 1u << 20;
// Counted in bytes, the same limit that validBackendModel sets.
constexpr size_t kMaxModelIDBytes = 180;

// Expects a lower-case name without a trailing dot or brackets, as validateLoopbackBackendURL
// prepares it.
bool isLoopbackHostName(const std::string& name) {
  if (name == "localhost") return true;
  return base::isIPLiteral(name) && base::isLoopbackIP(name);
}

// One GET of a health-check URL: the status (0 when the request failed before any answer), the
// body up to kHealthBodyLimit and the request's failure, if any.
struct ProbeResult {
  long status = 0;
  std::string body;
  // Can be set together with a status, when an answer began and then broke off.
  std::optional<base::Error> failure;
};

// Marks the end of reading once the body limit is reached; not a failure of the request.
const std::shared_ptr<const base::ErrorPayload>& bodyLimitReached() {
  // The payload holds no data, so this one shared object is what identifies the marker.
  static const std::shared_ptr<const base::ErrorPayload> marker =
      std::make_shared<const base::ErrorPayload>();
  return marker;
}

ProbeResult probe(const base::Context& ctx, base::HttpClient& client, const std::string& url,
                  std::string_view apiKey) {
  ProbeResult result;
  base::HttpRequest request;
  request.url = url;
  if (!apiKey.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(apiKey));
  request.onResponse = [&result](long status, const base::HttpHeaders&) -> base::Status {
    result.status = status;
    return {};
  };
  request.onBody = [&result](std::string_view piece) -> base::Status {
    // The body never exceeds the limit, so the subtraction cannot wrap. With 1,000,000 bytes held
    // and a piece of 100,000, room is 48,576: that much is appended and reading stops.
    size_t room = kHealthBodyLimit - result.body.size();
    result.body.append(piece.substr(0, room));
    if (piece.size() >= room)
      return base::fail(base::Error::withPayload("body limit reached", bodyLimitReached()));
    return {};
  };
  auto response = client.perform(ctx, request);
  // Stopping at the limit was this function's own doing, so it is not reported as a failure; the
  // caller gets the cut body.
  if (!response && !response.error().is(bodyLimitReached())) result.failure = response.error();
  return result;
}

std::string httpStatusProblem(const std::string& url, long status) {
  return url + " returned HTTP " + std::to_string(status);
}

bool isSuccess(long status) { return status >= 200 && status <= 299; }

}  // namespace

base::Result<base::Url> validateLoopbackBackendURL(std::string_view text) {
  const std::string trimmed = base::trimSpace(text);
  auto parsed = base::parseUrl(trimmed);
  if (!parsed) return base::failWrap("invalid backend URL", parsed.error());
  base::Url url = std::move(*parsed);
  if (url.scheme != "http") return base::fail("backend URL must use http");
  // A bare "?" counts as a query: the URL is used as a base for further paths.
  if (url.hasUser || url.host.empty() || !url.rawQuery.empty() || url.forceQuery || !url.fragment.empty()) {
    return base::fail("backend URL must not contain credentials, query, or fragment");
  }
  const std::string port = url.port();
  if (port.empty()) return base::fail("backend URL must include an explicit port");
  if (url.path != "/v1" && base::trimRight(url.path, "/") != "/v1")
    return base::fail("backend URL path must be /v1");
  for (unsigned char c : trimmed) {
    if (c < 0x20 || c == 0x7f) return base::fail("backend URL contains a control character");
  }
  // Brings the host to one spelling before the comparison, so "LOCALHOST." is accepted as
  // "localhost".
  std::string name = base::toLowerASCII(url.hostname());
  if (base::hasSuffix(name, ".")) name.pop_back();
  if (!isLoopbackHostName(name)) return base::fail("backend URL host must be localhost or a loopback IP");
  // The host is rebuilt from the checked name. An IPv6 address needs its brackets back, or its
  // colons would run into the port: "::1" and 8080 give "[::1]:8080".
  url.host = (name.find(':') != std::string::npos ? "[" + name + "]" : name) + ":" + port;
  return url;
}

std::shared_ptr<base::HttpClient> loopbackHTTPClient(std::chrono::milliseconds limit) {
  base::HttpClientOptions options;
  // Zero comes from loopbackInferenceHTTPClient; the connect limit below stays at five seconds
  // even then.
  options.timeout = limit;
  options.connectTimeout = std::chrono::seconds(5);
  options.loopbackOnly = true;
  options.keepAlive = true;
  return base::HttpClient::create(options);
}

std::shared_ptr<base::HttpClient> loopbackInferenceHTTPClient() {
  return loopbackHTTPClient(std::chrono::milliseconds(0));
}

base::Status CheckBackendHealth(const base::Context& ctx, std::string_view baseURL, std::string_view apiKey) {
  // A refused URL returns here with its own message, before any request is sent.
  auto url = TOVREL_TRY(validateLoopbackBackendURL(baseURL));
  const std::string base = base::trimRight(url.toString(), "/");
  std::string root = base;
  if (base::hasSuffix(root, "/v1")) root.resize(root.size() - 3);
  const std::string healthURL = root + "/health";
  const std::string modelsURL = base + "/models";

  auto client = loopbackHTTPClient(std::chrono::seconds(5));
  std::vector<std::string> problems;

  ProbeResult health = probe(ctx, *client, healthURL, apiKey);
  // A failure counts here only if no status arrived. After a success status, a body that breaks
  // off is ignored, because the health body is not used.
  if (health.status == 0 && health.failure) {
    problems.push_back(healthURL + ": " + health.failure->text());
  } else if (!isSuccess(health.status)) {
    problems.push_back(httpStatusProblem(healthURL, health.status));
  }

  ProbeResult models = probe(ctx, *client, modelsURL, apiKey);
  // The order of these branches picks the message: no answer, then a bad status, then a broken
  // body, then unusable content. A 404 with a broken body is thus reported as HTTP 404.
  if (models.status == 0 && models.failure) {
    problems.push_back(modelsURL + ": " + models.failure->text());
  } else if (!isSuccess(models.status)) {
    problems.push_back(httpStatusProblem(modelsURL, models.status));
  } else if (models.failure) {
    problems.push_back(modelsURL + ": read response: " + models.failure->text());
  } else if (auto list = parseOpenAIModelList(models.body); !list) {
    problems.push_back(modelsURL + ": " + list.error().text());
  } else {
    // Problems collected from the health probe are dropped, so a server without a health path
    // still passes.
    return {};
  }
  return base::fail("backend health checks failed: " + base::join(problems, "; "));
}

base::Result<std::vector<std::string>> parseOpenAIModelList(std::string_view body) {
  auto doc = base::json::parse(body);
  if (!doc) return base::fail("models response is not valid JSON");
  std::string object;
  std::vector<std::string> ids;
  bool decoded = true;
  // A JSON null skips the reader and leaves both values empty, so it fails the list check below
  // rather than as invalid JSON.
  if (!doc->is_null()) {
    base::json::ObjectReader reader(*doc, base::json::Unknown::kIgnore, "models response");
    reader.field("object", object).nested("data", [&ids](const base::json::Json& data) {
      return base::json::forEachElement(data, "data", [&ids](const base::json::Json& entry) -> base::Status {
        std::string id;
        // A null entry adds an empty id, which the loop below refuses, instead of being skipped.
        if (!entry.is_null()) {
          base::json::ObjectReader model(entry, base::json::Unknown::kIgnore, "model");
          TOVREL_TRYV(model.field("id", id).finish());
        }
        ids.push_back(std::move(id));
        return {};
      });
    });
    decoded = reader.finish().has_value();
  }
  if (!decoded) return base::fail("models response is not valid JSON");
  if (object != "list" || ids.empty()) return base::fail("models response must be an OpenAI list with data");

  std::unordered_set<std::string> seen;
  for (const std::string& id : ids) {
    if (id.empty() || id.size() > kMaxModelIDBytes || base::trimSpace(id) != id) {
      return base::fail("models response contains an invalid model id");
    }
    // Looks at decoded characters because the range 0x7f to 0x9f also occurs as bytes inside valid
    // letters: U+00C9 is encoded as C3 89.
    for (char32_t r : base::runes(id)) {
      if (r <= 0x1f || (r >= 0x7f && r <= 0x9f))
        return base::fail("models response contains a control character");
    }
    if (!seen.insert(id).second) return base::fail("models response contains a duplicate model id");
  }
  return ids;
}

// The result has two hex digits for each byte, so n = 32 gives 64 characters.
base::Result<std::string> randomSecret(size_t n) {
  auto bytes = base::randomBytes(n);
  if (!bytes) return base::failWrap("generate random secret", bytes.error());
  std::string hex = base::hexEncode(*bytes);
  // Wipes the raw bytes once they are encoded; the returned text is still the secret and is the
  // caller's to protect.
  base::secureZero(*bytes);
  return hex;
}

}  // namespace tovrel::provider
