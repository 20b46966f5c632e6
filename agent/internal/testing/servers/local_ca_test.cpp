/*
 * Checks issued certificates from the client's side: the PEM files are read back from disk and
 * verified with OpenSSL against a chosen CA file. Chain checks and name checks are kept apart, so
 * a test can show that one passes while the other fails. Each test that writes files does so in
 * temporary folders, which are removed when it ends.
 */
#include "agent/internal/testing/servers/local_ca.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace tovrel::testing {
namespace {

struct TempDir {
  TempDir() {
    // mkdtemp replaces the six X characters in the string's own buffer, so tmpl must be writable.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovrel-ca-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Reads only the first PEM block. For a leaf file that is the leaf itself, not the CA certificate
// after it. A file that is missing or does not parse gives null.
X509Ptr readCert(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) return X509Ptr(nullptr, X509_free);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return X509Ptr(cert, X509_free);
}

// Verifies the leaf in certFile against caFile alone.
bool chainsTo(const std::string& certFile, const std::string& caFile) {
  X509Ptr leaf = readCert(certFile);
  X509Ptr ca = readCert(caFile);
  if (!leaf || !ca) return false;
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so ca still owns and releases its own.
  X509_STORE_add_cert(store, ca.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // The last argument would carry untrusted intermediates. With null, the leaf must be signed
  // directly by the certificate in the store.
  X509_STORE_CTX_init(ctx, store, leaf.get(), nullptr);
  // Also requires key usages that suit a TLS server, so a change to the issued extensions can fail
  // here.
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

TEST(LocalCA, IssuesServerCertificatesForNamesAndAddresses) {
  TempDir dir;
  auto ca = LocalCA::create(dir.path);
  ASSERT_TRUE(ca) << ca.error().text();
  EXPECT_EQ(ca->caFile(), dir.path + "/ca.pem");
  auto leaf = ca->issueLocalhost();
  ASSERT_TRUE(leaf) << leaf.error().text();

  EXPECT_TRUE(chainsTo(leaf->certFile, ca->caFile()));
  X509Ptr cert = readCert(leaf->certFile);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  // A mismatch gives 0 and an internal error a negative number, so the negative checks compare
  // against 1.
  EXPECT_NE(X509_check_host(cert.get(), "example.com", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);
  EXPECT_NE(X509_check_ip_asc(cert.get(), "10.0.0.1", 0), 1);

  // The key on disk belongs to the certificate and only its owner reads it.
  FILE* f = std::fopen(leaf->keyFile.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(cert.get(), key), 1);
  EVP_PKEY_free(key);
  struct stat st {};
  ASSERT_EQ(::stat(leaf->keyFile.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LocalCA, WrongNameAndForeignCertificatesDoNotPass) {
  TempDir dir;
  auto ca = LocalCA::create(dir.path);
  ASSERT_TRUE(ca) << ca.error().text();
  auto wrong = ca->issue({"wrong.example"}, "wrong");
  ASSERT_TRUE(wrong) << wrong.error().text();
  X509Ptr cert = readCert(wrong->certFile);
  ASSERT_TRUE(cert);
  EXPECT_TRUE(chainsTo(wrong->certFile, ca->caFile()));
  EXPECT_NE(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);

  // Both authorities use the default common name, so the foreign leaf's issuer name matches this
  // CA's subject. Only the keys differ, and the rejection must come from them.
  TempDir otherDir;
  auto other = LocalCA::create(otherDir.path);
  ASSERT_TRUE(other) << other.error().text();
  auto foreign = other->issueLocalhost();
  ASSERT_TRUE(foreign) << foreign.error().text();
  EXPECT_FALSE(chainsTo(foreign->certFile, ca->caFile()));
}

// Key and certificate are made in memory first; the failure arises when ca.pem is opened, and the
// errno must survive into the returned error.
TEST(LocalCA, MissingFolderFails) {
  auto ca = LocalCA::create("/nonexistent-tovrel-dir/ca");
  ASSERT_FALSE(ca);
  EXPECT_TRUE(ca.error().isNotExist()) << ca.error().text();
}

}  // namespace
}  // namespace tovrel::testing
