// NodeCredential: this computer's link to the account (gateway URL, node id, secret node token,
// node name, device instance id) and its file, credential.json: written whole by an atomic
// replace with mode 0600, read strictly and refused when group or others may access it.
// Plain values and free functions; thread-safe (the file functions share no state).
#pragma once

#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"

namespace tovrel::provider {

// Upper bound of a credential file read.
inline constexpr size_t kMaxNodeCredentialFileBytes = 1 << 20;

struct NodeCredential {
  std::string Gateway;           // gateway: the URL the node's session connects to
  std::string NodeID;            // node_id
  std::string Token;             // node_token: secret, never logged or shown
  std::string NodeName;          // node_name, left out when empty
  std::string DeviceInstanceID;  // device_instance_id, left out when empty

  // Gateway, node id and token are all present.
  bool complete() const { return !Gateway.empty() && !NodeID.empty() && !Token.empty(); }
  base::json::OJson toJson() const;
  bool operator==(const NodeCredential&) const = default;
};

// Reads the record's fields from one JSON object: kRefuse for the file (undefined keys fail),
// kIgnore for the service's reply. Wrong types fail either way.
base::Status decodeNodeCredential(const base::json::Json& v, base::json::Unknown unknown,
                                  NodeCredential& out);

// Writes the credential to path (folders created 0700, file 0600, atomic replace).
// Errors: "credential path and complete credential are required",
// "create credential directory: ...", "create credential file: ...", the write's own errors,
// "install credential file: ...".
base::Status SaveNodeCredential(const std::string& path, const NodeCredential& credential);
// The name prefix of SaveNodeCredential's temporary files, beside the file.
inline constexpr std::string_view kNodeCredentialTempPrefix = ".credential-";

// Reads the credential at path. A missing file fails with the system's error unchanged
// (Error::isNotExist() tells it apart). Other errors: "node credential must not be readable by
// group or others", "decode node credential: ...", "node credential is incomplete".
base::Result<NodeCredential> LoadNodeCredential(const std::string& path);

}  // namespace tovrel::provider
