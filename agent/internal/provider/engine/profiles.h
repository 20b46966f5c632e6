// Accelerator profiles of the engine build manifest: which cards a build variant is meant for,
// how to probe the engine for its accelerator, and the extra llama-server arguments and
// environment variables to use; their validation and the environment of every engine run.
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"

namespace tovrel::provider {

// One entry of the manifest's "profiles" list.
struct BackendProfile {
  std::string ID;                           // id, e.g. "linux-amd-rocm"
  std::string OS;                           // os: "" (any), "linux", "darwin" or "windows"
  std::string Variant;                      // variant: a build variant of the manifest
  std::string Accelerator;                  // accelerator: "cpu", "cuda", "rocm", "sycl", "metal" or "vulkan"
  int64_t Priority = 0;                     // priority: higher wins among fitting profiles
  std::vector<std::string> VendorIDs;       // vendor_ids: PCI vendor ids (hex digits)
  std::vector<std::string> DeviceIDs;       // device_ids
  std::vector<std::string> ProbeArguments;  // probe_arguments: empty or {"--list-devices"}
  std::vector<std::string> ProbeContainsAny;       // probe_contains_any: words proving the accelerator
  std::vector<std::string> LaunchArguments;        // launch_arguments: allow-listed engine arguments
  std::map<std::string, std::string> Environment;  // environment: allowed prefixes only

  bool operator==(const BackendProfile&) const = default;
};

// Strict decoding of one profile object: undefined keys and wrong types are refused.
base::Status decodeBackendProfile(const base::json::Json& v, BackendProfile& out);

// First failure wins: blank id or variant, other os or accelerator words, launch arguments
// outside the allow-list, a probe other than --list-devices, an environment name without an
// allowed prefix (or holding "=" or NUL) or a value holding NUL.
base::Status validateBackendProfile(const BackendProfile& profile);

// Checks extra llama-server arguments against the allow-list, with the values of the options
// that take one. An empty list passes.
base::Status validateProfileLaunchArguments(const std::vector<std::string>& arguments);

// Whether a profile may set this environment variable: it begins with one of GGML_, ONEAPI_,
// SYCL_, ZE_, ZES_, HSA_, ROCR_, HIP_ or CUDA_ (exact, upper case).
bool allowedBackendEnvironmentKey(std::string_view key);

// The whole environment of a llama-server run: the agent's own environment (read at each call)
// without the control token and a blank thread count (engineInheritedEnvironment), where the
// profile's variables replace inherited ones of the same name; the profile's entries follow in
// ascending byte order of their names.
std::vector<std::string> backendEnvironment(const std::map<std::string, std::string>& environment);
// The same over a given inherited environment ("NAME=value" entries).
std::vector<std::string> backendEnvironment(const std::map<std::string, std::string>& environment,
                                            const std::vector<std::string>& inherited);

}  // namespace tovrel::provider
