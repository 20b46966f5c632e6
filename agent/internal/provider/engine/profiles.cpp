/*
 * Turns a JSON profile into a BackendProfile, checks it and builds the environment of an engine
 * run. Decoding settles only the shape (known keys, right types), while validation judges the
 * values against the tables below, so a decoded profile still has to go through
 * validateBackendProfile. backendEnvironment takes the map as given and does not check names
 * again, so validation belongs before it. The functions share no mutable state.
 */
#include "agent/internal/provider/engine/profiles.h"

#include <array>
#include <optional>

#include "agent/internal/base/json_record.h"
#include "agent/internal/base/process.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/engine_environment.h"

namespace tovrel::provider {

namespace json = base::json;
using base::fail;
using base::quote;
using base::Status;
using json::Json;

namespace {

// takesValue tells validateProfileLaunchArguments how far to step: an option marked wrongly would
// either swallow the next option unchecked or have its own value looked up as an option name.
struct LaunchOption {
  std::string_view name;
  bool takesValue;
};

// Names are compared whole, so a short spelling such as -ngl needs its own row beside
// --n-gpu-layers.
constexpr std::array<LaunchOption, 23> kLaunchOptions = {{
    {"--device", true},         {"--n-gpu-layers", true}, {"-ngl", true},
    {"--split-mode", true},     {"--main-gpu", true},     {"--tensor-split", true},
    {"--no-mmap", false},       {"--mlock", false},       {"--flash-attn", true},
    {"--no-kv-offload", false}, {"--cache-type-k", true}, {"--cache-type-v", true},
    {"--batch-size", true},     {"--ubatch-size", true},  {"--threads", true},
    {"--threads-batch", true},  {"--numa", true},         {"--fit", true},
    {"--fit-target", true},     {"--fit-ctx", true},      {"--override-tensor", true},
    {"--cpu-moe", false},       {"--n-cpu-moe", true},
}};

// The closing underscore is part of the match: ZE_ does not cover ZES_X, hence the separate ZES_
// entry.
constexpr std::array<std::string_view, 9> kEnvironmentPrefixes = {"GGML_", "ONEAPI_", "SYCL_", "ZE_",  "ZES_",
                                                                  "HSA_",  "ROCR_",   "HIP_",  "CUDA_"};

constexpr std::array<std::string_view, 3> kOperatingSystems = {"linux", "darwin", "windows"};
constexpr std::array<std::string_view, 6> kAccelerators = {"cpu", "cuda", "rocm", "sycl", "metal", "vulkan"};

// The agent's control token is for the desktop app alone; no engine run inherits it.
constexpr std::string_view kControlTokenVariable = "TOVREL_PROVIDER_CONTROL_TOKEN";

std::optional<LaunchOption> findLaunchOption(std::string_view name) {
  for (const LaunchOption& o : kLaunchOptions) {
    if (o.name == name) return o;
  }
  return std::nullopt;
}

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& words, std::string_view w) {
  for (std::string_view x : words) {
    if (x == w) return true;
  }
  return false;
}

// Arguments and environment entries reach a process as C strings, which end at the first NUL, so
// text after one would be lost.
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The environment map: null empties it, a null value is an empty text.
struct EnvironmentCodec {
  static void decode(json::ObjectReader& r, std::string_view key, std::map<std::string, std::string>& out) {
    r.nested(key, [&out](const Json& v) -> Status {
      if (v.is_null()) {
        out.clear();
        return {};
      }
      if (!v.is_object()) {
        return fail("json: cannot unmarshal " + json::typeWord(v) +
                    " into field \"environment\" of type map");
      }
      // Built aside and moved in at the end, so that a bad value halfway leaves out as it was.
      std::map<std::string, std::string> env;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->is_null()) {
          env[it.key()] = "";
        } else if (it->is_string()) {
          env[it.key()] = it->get<std::string>();
        } else {
          return fail("json: cannot unmarshal " + json::typeWord(*it) +
                      " into field \"environment\" of type string");
        }
      }
      out = std::move(env);
      return {};
    });
  }
};

// kRefuse turns a key that is not listed here into an error, so a new member needs its own line
// before a manifest may use it.
constexpr auto kBackendProfile = json::record<BackendProfile>(
    "BackendProfile", json::Unknown::kRefuse, json::field("id", &BackendProfile::ID),
    json::field("os", &BackendProfile::OS), json::field("variant", &BackendProfile::Variant),
    json::field("accelerator", &BackendProfile::Accelerator),
    json::field("priority", &BackendProfile::Priority), json::field("vendor_ids", &BackendProfile::VendorIDs),
    json::field("device_ids", &BackendProfile::DeviceIDs),
    json::field("probe_arguments", &BackendProfile::ProbeArguments),
    json::field("probe_contains_any", &BackendProfile::ProbeContainsAny),
    json::field("launch_arguments", &BackendProfile::LaunchArguments),
    json::field("environment", &BackendProfile::Environment, json::Empty::kWritten, EnvironmentCodec{}));

// An entry without "=" is a name in full: "NOEQUALS" gives itself. The result points into the
// entry and must not outlive it.
std::string_view entryName(std::string_view entry) {
  const size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

Status decodeBackendProfile(const Json& v, BackendProfile& out) {
  return json::decodeInto(v, kBackendProfile, out);
}

// Walks the list once and steps over separate values. With {"--n-gpu-layers", "auto", "--mlock"}
// index 0 takes a value, the step moves to 1 and the loop to 2, so "auto" is not looked up but
// "--mlock" is.
Status validateProfileLaunchArguments(const std::vector<std::string>& arguments) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (arg.empty() || hasNul(arg)) return fail("backend profile has an empty or invalid launch argument");
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const auto option = findLaunchOption(name);
    if (!option) return fail("backend profile argument " + quote(name) + " is not allowlisted");
    if (option->takesValue) {
      if (eq != std::string::npos) continue;  // the value follows "=" and may be empty
      // The bounds test comes first, since the other two read the next element. A separate value
      // may not be empty, unlike one after "=".
      if (i + 1 >= arguments.size() || arguments[i + 1].empty() || hasNul(arguments[i + 1])) {
        return fail("backend profile argument " + quote(name) + " requires a value");
      }
      ++i;  // the value is not itself an option
    } else if (eq != std::string::npos) {
      return fail("backend profile flag " + quote(name) + " does not take a value");
    }
  }
  return {};
}

bool allowedBackendEnvironmentKey(std::string_view key) {
  for (std::string_view prefix : kEnvironmentPrefixes) {
    if (base::hasPrefix(key, prefix)) return true;
  }
  return false;
}

Status validateBackendProfile(const BackendProfile& profile) {
  // Checked first, as the messages below name the profile by its id. Trimming serves only the
  // test; the stored text keeps its spaces.
  if (base::trimSpace(profile.ID).empty() || base::trimSpace(profile.Variant).empty()) {
    return fail("backend profile id and variant are required");
  }
  const std::string id = quote(profile.ID);
  // An empty system means any, but the accelerator has no such default and is refused when empty.
  if (!profile.OS.empty() && !oneOf(kOperatingSystems, profile.OS)) {
    return fail("backend profile " + id + " has unsupported operating system " + quote(profile.OS));
  }
  if (!oneOf(kAccelerators, profile.Accelerator)) {
    return fail("backend profile " + id + " has unsupported accelerator " + quote(profile.Accelerator));
  }
  if (auto st = validateProfileLaunchArguments(profile.LaunchArguments); !st) {
    return base::failWrap("backend profile " + id, st.error());
  }
  if (!profile.ProbeArguments.empty() &&
      !(profile.ProbeArguments.size() == 1 && profile.ProbeArguments[0] == "--list-devices")) {
    return fail("backend profile " + id + " may probe only with --list-devices");
  }
  // The map is sorted, so of several bad entries the one lowest in byte order is reported, by name
  // even when its value is at fault.
  for (const auto& [key, value] : profile.Environment) {
    // A name holding "=" or NUL would set some other variable than the one it names.
    const bool badKey =
        !allowedBackendEnvironmentKey(key) || key.find('=') != std::string::npos || hasNul(key);
    if (badKey || hasNul(value)) {
      return fail("backend profile " + id + " has unsafe environment key " + quote(key));
    }
  }
  return {};
}

// Inherited entries keep their order, minus those the profile sets, and the profile's own come
// last. Dropping the old entry matters: with two entries of one name it would be up to the reading
// program which one counts.
std::vector<std::string> backendEnvironment(const std::map<std::string, std::string>& environment,
                                            const std::vector<std::string>& inherited) {
  std::vector<std::string> env;
  env.reserve(inherited.size() + environment.size());
  for (const std::string& entry : engineInheritedEnvironment(inherited)) {
    const std::string_view name = entryName(entry);
    if (name == kControlTokenVariable) continue;
    if (environment.contains(std::string(name))) continue;
    env.push_back(entry);
  }
  for (const auto& [key, value] : environment) env.push_back(key + "=" + value);
  return env;
}

std::vector<std::string> backendEnvironment(const std::map<std::string, std::string>& environment) {
  return backendEnvironment(environment, base::currentEnvironment());
}

}  // namespace tovrel::provider
