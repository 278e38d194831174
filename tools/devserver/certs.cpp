/*
 * Creates the TLS files of the devserver with OpenSSL: a self-signed CA, and a server certificate
 * signed by it. ensure_certificates returns an existing set untouched; otherwise it makes the CA
 * first, because the server certificate takes its issuer name, key identifier and signature from
 * it. Owning pointers free the OpenSSL objects when a step throws. Failures surface as
 * std::runtime_error, mostly through fail().
 */
#include "certs.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace devserver {
namespace {

// The free function is a template argument rather than a stored pointer, so the deleter has no
// state and the smart pointers need no argument for it.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

[[noreturn]] void fail(const std::string& what) {
  char buf[256] = {0};
  // Takes the oldest error from OpenSSL's queue for this thread and removes it.
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(what + ": " + buf);
}

// P-256 keys: quick to make, which matters since every test starts its own server.
KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot generate a key");
  return key;
}

// The context names both certificates because some values are computed from them: "hash" from the
// subject's public key, "keyid:always" from the issuer's key identifier. The subject's key must
// therefore be set before this is called. X509_add_ext stores a copy, so `ext` is still freed
// here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) fail(std::string("cannot add extension ") + value);
}

// Without an issuer the certificate signs itself; `issuer` and `issuer_key` must be given together
// or both be null. `alt_names` is used only when `ca` is false.
CertPtr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                  const std::string& alt_names = "") {
  CertPtr cert(X509_new());
  if (!cert) fail("X509_new");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("RAND_bytes");
  // Keeps the serial within 16 bytes: a first byte such as 0xff would need a zero byte in front to
  // stay positive in DER, and 0x7f does not.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Back-dated an hour against clock skew; long enough for a demo that keeps its state dir.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // 825 days, or 71,280,000 seconds, counted from now and not from the back-dated start.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 825);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Talvio devserver"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  // Copies the signer's subject, so for a self-signed certificate the name entries above must
  // already be in place.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Relies on the subject key identifier that the CA received when it was made.
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, alt_names.c_str());
  }
  // The signature covers all the fields and extensions, so it has to come last; a later change
  // would make it invalid.
  if (!X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256())) fail("cannot sign");
  return cert;
}

// Writes the certificate if there is one, otherwise the private key; callers pass exactly one of
// the two.
void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  // Written under a temporary name and renamed: a reader never sees half a file.
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + tmp);
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // `fclose` stands first so that it runs even after a failed write. It also flushes the buffer,
  // so a full disk may show up only here.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) fail("cannot write " + path);
  std::filesystem::rename(tmp, path);
  if (key) std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                                  std::filesystem::perms::owner_write);
}

}  // namespace

CertFiles ensure_certificates(const std::string& dir, const std::string& name) {
  CertFiles files{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  namespace fs = std::filesystem;
  // One missing file means a whole new set: the old CA's key was not kept, so no single
  // certificate could be replaced under it.
  if (fs::exists(files.ca) && fs::exists(files.cert) && fs::exists(files.key)) return files;

  KeyPtr ca_key = make_key();
  CertPtr ca = make_cert(ca_key.get(), "Talvio devserver throwaway CA", nullptr, nullptr, true);
  KeyPtr key = make_key();
  const std::string cn = name.empty() ? "localhost" : name;
  const std::string alt = name.empty() ? "DNS:localhost,IP:127.0.0.1" : "DNS:" + name;
  CertPtr cert = make_cert(key.get(), cn.c_str(), ca.get(), ca_key.get(), false, alt);
  // The CA key is never written: nothing else can be signed with it.
  write_pem(files.key, nullptr, key.get());
  write_pem(files.cert, cert.get(), nullptr);
  write_pem(files.ca, ca.get(), nullptr);
  return files;
}

}  // namespace devserver
