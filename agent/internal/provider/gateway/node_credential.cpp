/*
 * Turns a node credential into JSON and back, and keeps it in a file closed to group and others.
 * Both directions use one field table, so the saved and the loaded keys cannot drift apart. Saving
 * checks completeness before it touches the disk; loading checks the permission bits, then
 * decodes, then checks completeness.
 */
#include "agent/internal/provider/gateway/node_credential.h"

#include <sys/stat.h>

#include <cerrno>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/json_record.h"
#include "agent/internal/base/text.h"

namespace tovrel::provider {

namespace json = base::json;

namespace {

// The order of the fields here is the order of the keys in the saved file.
constexpr auto kNodeCredential = json::record<NodeCredential>(
    "NodeCredential", json::Unknown::kRefuse, json::field("gateway", &NodeCredential::Gateway),
    json::field("node_id", &NodeCredential::NodeID), json::field("node_token", &NodeCredential::Token),
    json::field("node_name", &NodeCredential::NodeName, json::Empty::kOmitted),
    json::field("device_instance_id", &NodeCredential::DeviceInstanceID, json::Empty::kOmitted));

}  // namespace

json::OJson NodeCredential::toJson() const { return json::encode(*this, kNodeCredential); }

base::Status decodeNodeCredential(const json::Json& v, json::Unknown unknown, NodeCredential& out) {
  return json::decodeInto(v, unknown, kNodeCredential, out);
}

base::Status SaveNodeCredential(const std::string& path, const NodeCredential& credential) {
  if (base::trimSpace(path).empty() || !credential.complete()) {
    return base::fail("credential path and complete credential are required");
  }
  if (auto made = base::makeDirs(base::dirName(path), 0700); !made) {
    return base::failWrap("create credential directory", made.error());
  }
  std::string text = json::dumpIndented(credential.toJson(), 2);
  base::AtomicWriteOptions options;
  options.mode = 0600;
  options.sync = true;
  options.tempPrefix = std::string(kNodeCredentialTempPrefix);
  options.what = "credential file";
  base::Status written = base::writeFileAtomic(path, text, options);
  // The text holds the token in the clear. The result is kept first, so the wipe happens after a
  // failed write as well.
  base::secureZero(text);
  return written;
}

base::Result<NodeCredential> LoadNodeCredential(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::fail(base::Error::fromErrno("stat", path, errno));
  // Any bit for group or others refuses the file, not just read: 0610 & 077 is 010. The check
  // comes before the read, so a refused file's secret is not loaded.
  if ((st.st_mode & 077) != 0) return base::fail("node credential must not be readable by group or others");

  std::string text = TOVREL_TRY(base::readFileBounded(path, kMaxNodeCredentialFileBytes));
  auto document = json::decodeDocument(text, "decode node credential", json::Trailing::kIgnore);
  // Wiped before the result is looked at, so a failed decode clears the text too.
  base::secureZero(text);
  if (!document) return std::unexpected(document.error());

  NodeCredential credential;
  base::Status read = decodeNodeCredential(*document, json::Unknown::kRefuse, credential);
  if (!read) {
    // Decoding can fail on one field after the token has already been stored.
    base::secureZero(credential.Token);
    return base::failWrap("decode node credential", read.error());
  }
  if (!credential.complete()) {
    base::secureZero(credential.Token);
    return base::fail("node credential is incomplete");
  }
  return credential;
}

}  // namespace tovrel::provider
