// LocalCA: a certificate authority made at test time (EC P-256 keys, SHA-256 signatures) that
// issues server certificates for given DNS names and IP addresses, so tests can run TLS servers
// on 127.0.0.1 that a verifying client accepts when given caFile(). Immutable after create();
// issue() may be called from several threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/internal/base/error.h"

namespace tovrel::testing {

// A certificate and its private key, as PEM texts (for Asio's ssl::context) and as files.
struct TlsIdentity {
  std::string certPem;   // leaf certificate followed by the CA certificate
  std::string keyPem;    // PKCS#8 private key
  std::string certFile;  // path of certPem on disk
  std::string keyFile;   // path of keyPem on disk (mode 0600)
};

class LocalCA {
 public:
  // Makes a new CA key and self-signed certificate and writes the certificate to <dir>/ca.pem
  // (the folder must exist).
  static base::Result<LocalCA> create(const std::string& dir,
                                      const std::string& commonName = "Tovrel Test CA");

  LocalCA(LocalCA&&) noexcept;
  LocalCA& operator=(LocalCA&&) noexcept;
  ~LocalCA();

  // The CA bundle for clients (one PEM certificate).
  const std::string& caFile() const { return caFile_; }
  const std::string& caPem() const { return caPem_; }

  // Issues a server certificate whose subject alternative names are `names`: IP literals
  // ("127.0.0.1", "::1") become IP entries, anything else a DNS entry. The first name is also
  // the subject's common name. Written to <dir>/<stem>.pem and <dir>/<stem>-key.pem.
  base::Result<TlsIdentity> issue(const std::vector<std::string>& names, const std::string& stem) const;

  // Issues a server certificate that names its host only in the subject's common name, with no
  // subject alternative names (which current TLS clients refuse).
  base::Result<TlsIdentity> issueCommonNameOnly(const std::string& commonName, const std::string& stem) const;

  // The usual server identity: "localhost", 127.0.0.1 and ::1.
  base::Result<TlsIdentity> issueLocalhost() const {
    return issue({"localhost", "127.0.0.1", "::1"}, "localhost");
  }

 private:
  struct Keys;
  LocalCA() = default;
  base::Result<TlsIdentity> issueWith(const std::string& commonName, const std::string& altNames,
                                      const std::string& stem) const;

  std::unique_ptr<Keys> keys_;
  std::string dir_;
  std::string caFile_;
  std::string caPem_;
};

}  // namespace tovrel::testing
