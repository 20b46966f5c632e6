// Stand-in for the pairing exchange and the credential file while they are not part of the build:
// the same names, a credential file that reads and writes, and a pairing that always fails. Only
// compiled when gateway/node_credential.h is absent. Plain values and free functions; thread-safe.
#pragma once

#if !__has_include("agent/internal/provider/gateway/node_credential.h")

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"
#include "agent/internal/base/json.h"

namespace tovrel::provider {

struct NodeCredential {
  std::string Gateway;
  std::string NodeID;
  std::string Token;
  std::string NodeName;
  std::string DeviceInstanceID;

  bool complete() const { return !Gateway.empty() && !NodeID.empty() && !Token.empty(); }
  base::json::OJson toJson() const;
  bool operator==(const NodeCredential&) const = default;
};

struct PairingDeviceInfo {
  std::string DeviceInstanceID;
  std::string PreviousNodeID;
  std::string DeviceName;
  std::string AppVersionName;
};

base::Status SaveNodeCredential(const std::string& path, const NodeCredential& credential);
base::Result<NodeCredential> LoadNodeCredential(const std::string& path);
base::Result<std::string> normalizePairingGateway(std::string_view text);
base::Result<std::string> NewDeviceInstanceID();
PairingDeviceInfo DefaultPairingDeviceInfo(std::string_view deviceInstanceID, std::string_view previousNodeID,
                                           std::string_view deviceName, std::string_view appVersionName);
base::Result<NodeCredential> PairNode(const base::Context& ctx, std::string_view defaultOrigin,
                                      std::string_view input, std::shared_ptr<base::HttpClient> client,
                                      const PairingDeviceInfo& device);

}  // namespace tovrel::provider

#endif
