/*
 * Builds X.509 certificates in memory with OpenSSL and writes them out as PEM. create() makes a
 * key, self-signs the CA certificate with it and keeps both in the object along with the PEM text
 * and folder. Both public ways to issue end in issueWith(), which makes a fresh key, has the CA
 * key sign the new certificate and returns the texts and file paths. The issuing methods only read
 * the object's members, and create() is what fills them. Failures travel back as error results,
 * with OpenSSL's own message added where its queue holds one.
 */
#include "agent/internal/testing/servers/local_ca.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>

namespace tovrel::testing {
// The owners of the key and certificate LocalCA::Keys holds: outside the anonymous namespace, as
// a member of a class with linkage must be (also when a unity build joins this file to others).
namespace local_ca {
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
}  // namespace local_ca

namespace {

using base::Error;
using base::Result;
using base::Status;
using local_ca::PkeyPtr;
using local_ca::X509Ptr;

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Reports the oldest entry of this thread's OpenSSL error queue, usually the root cause, then
// empties the queue so that a later failure does not pick up a stale message.
Error opensslError(std::string_view what) {
  std::string text(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return Error(std::move(text));
}

Result<PkeyPtr> newP256Key() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::unexpected(opensslError("generate EC P-256 key"));
  return key;
}

bool isIPLiteral(const std::string& name) {
  unsigned char addr[16];
  return inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1;
}

Status addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL which certificates symbolic values refer to: "hash" digests the
  // subject's public key, and "keyid:always" copies the issuer's subject key identifier. The
  // public key must therefore be set on cert before this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return std::unexpected(opensslError("certificate extension " + value));
  // X509_add_ext stores a copy, at the end of the list for -1, so ext is freed here whether or not
  // the call worked.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return std::unexpected(opensslError("add certificate extension"));
  return {};
}

// A certificate for `subjectKey` named commonName, signed by issuerKey (issuer null: self-signed).
Result<X509Ptr> makeCert(EVP_PKEY* subjectKey, const std::string& commonName, X509* issuer,
                         EVP_PKEY* issuerKey, const std::vector<std::pair<int, std::string>>& extensions) {
  X509Ptr cert(X509_new());
  if (!cert) return std::unexpected(opensslError("X509_new"));
  // Extensions are allowed only in version 3 certificates.
  X509_set_version(cert.get(), X509_VERSION_3);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return std::unexpected(opensslError("random serial"));
  // With the top bit clear, the DER form needs no extra leading zero byte: a first byte of 0xff
  // becomes 0x7f, and the serial stays within 16 bytes.
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // sn points into the certificate and is filled in place, so it is not freed. bn is ours and is.
  ASN1_INTEGER* sn = X509_get_serialNumber(cert.get());
  BN_to_ASN1_INTEGER(bn, sn);
  BN_free(bn);
  // Validity starts an hour in the past, so that a small clock difference does not make a new
  // certificate "not yet valid". It ends 30 * 24 * 3600 = 2,592,000 seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tovrel Tests"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // When self-signing, the certificate is its own issuer. Its subject name must be complete by
  // now, because the next line copies it into the issuer field.
  X509* issuerCert = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
  for (const auto& [nid, value] : extensions) {
    TOVREL_TRYV(addExtension(cert.get(), issuerCert, nid, value));
  }
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's length, and 0 on failure.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0)
    return std::unexpected(opensslError("sign certificate"));
  return cert;
}

// data points into the BIO's own buffer, so the text is copied into a string before the caller's
// BioPtr frees it.
Result<std::string> bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n < 0) return std::unexpected(Error("read PEM buffer"));
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
    return std::unexpected(opensslError("write certificate PEM"));
  return bioText(bio.get());
}

Result<std::string> keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // A null cipher writes the key unencrypted, so a server can load it without a passphrase.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(opensslError("write key PEM"));
  }
  return bioText(bio.get());
}

// mode takes effect only when open creates the file, and then less the umask. An existing file is
// truncated and keeps its permissions.
Status writeFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(Error::fromErrno("open", path, errno));
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than offered, so the loop goes on from done. An interrupted call
    // has written nothing and is simply repeated.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      return std::unexpected(Error::fromErrno("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(Error::fromErrno("close", path, errno));
  return {};
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. The move operations and destructor are
// defaulted below this point because unique_ptr needs the complete type to delete it.
struct LocalCA::Keys {
  local_ca::PkeyPtr key;
  local_ca::X509Ptr cert;
};

LocalCA::LocalCA(LocalCA&&) noexcept = default;
LocalCA& LocalCA::operator=(LocalCA&&) noexcept = default;
LocalCA::~LocalCA() = default;

Result<LocalCA> LocalCA::create(const std::string& dir, const std::string& commonName) {
  LocalCA ca;
  ca.keys_ = std::make_unique<Keys>();
  ca.dir_ = dir;
  ca.keys_->key = TOVREL_TRY(newP256Key());
  // The same key is both subject and signer, and the null issuer makes the certificate
  // self-signed. CA:TRUE and keyCertSign are what let verifiers accept it as the issuer of others.
  ca.keys_->cert = TOVREL_TRY(makeCert(ca.keys_->key.get(), commonName, nullptr, ca.keys_->key.get(),
                                       {{NID_basic_constraints, "critical,CA:TRUE"},
                                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                        {NID_subject_key_identifier, "hash"}}));
  ca.caPem_ = TOVREL_TRY(certPem(ca.keys_->cert.get()));
  ca.caFile_ = dir + "/ca.pem";
  TOVREL_TRYV(writeFile(ca.caFile_, ca.caPem_, 0644));
  return ca;
}

Result<TlsIdentity> LocalCA::issue(const std::vector<std::string>& names, const std::string& stem) const {
  if (names.empty()) return std::unexpected(Error("issue certificate: no names"));
  std::string san;
  for (const std::string& n : names) {
    if (!san.empty()) san += ",";
    san += (isIPLiteral(n) ? "IP:" : "DNS:") + n;
  }
  return issueWith(names.front(), san, stem);
}

Result<TlsIdentity> LocalCA::issueCommonNameOnly(const std::string& commonName,
                                                 const std::string& stem) const {
  return issueWith(commonName, "", stem);
}

Result<TlsIdentity> LocalCA::issueWith(const std::string& commonName, const std::string& altNames,
                                       const std::string& stem) const {
  std::vector<std::pair<int, std::string>> extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                         {NID_key_usage, "critical,digitalSignature"},
                                                         {NID_ext_key_usage, "serverAuth"},
                                                         {NID_subject_key_identifier, "hash"},
                                                         {NID_authority_key_identifier, "keyid:always"}};
  // The extension is left out altogether when there are no names; issueCommonNameOnly() relies on
  // this.
  if (!altNames.empty()) extensions.emplace_back(NID_subject_alt_name, altNames);
  PkeyPtr key = TOVREL_TRY(newP256Key());
  X509Ptr cert = TOVREL_TRY(makeCert(key.get(), commonName, keys_->cert.get(), keys_->key.get(), extensions));
  TlsIdentity id;
  // The leaf goes first and its issuer after it, the order in which TLS servers load a chain file.
  id.certPem = TOVREL_TRY(certPem(cert.get())) + caPem_;
  id.keyPem = TOVREL_TRY(keyPem(key.get()));
  id.certFile = dir_ + "/" + stem + ".pem";
  id.keyFile = dir_ + "/" + stem + "-key.pem";
  // A stem used before overwrites the earlier pair, and the stem "ca" would replace the CA's own
  // ca.pem.
  TOVREL_TRYV(writeFile(id.certFile, id.certPem, 0644));
  TOVREL_TRYV(writeFile(id.keyFile, id.keyPem, 0600));
  return id;
}

}  // namespace tovrel::testing
