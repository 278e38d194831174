/*
 * Computes SHA-1 piece by piece over one OpenSSL context, reused from digest to digest:
 * construction or restart() begins one, add() feeds it, hex() ends it, and an OpenSSL failure in
 * these throws FatalError.
 */
#include "sync/sha1.hpp"

#include <openssl/evp.h>

#include "core/fatal_error.hpp"

namespace talvio::sync {

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) { restart(); }

Sha1::~Sha1() { EVP_MD_CTX_free(ctx_); }

void Sha1::restart() {
  // A context that the constructor could not allocate is null and is reported here too.
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr) != 1)
    throw FatalError("Failed to compute a digest", "OpenSSL could not start SHA-1");
}

void Sha1::add(const char* data, std::size_t size) {
  if (EVP_DigestUpdate(ctx_, data, size) != 1)
    throw FatalError("Failed to compute a digest", "OpenSSL refused the data");
}

std::string Sha1::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, md, &len) != 1)
    throw FatalError("Failed to compute a digest", "OpenSSL could not finish SHA-1");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: 0xa5 gives "a5", so SHA-1's 20 bytes make 40 characters.
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 0xf]);
  }
  return out;
}

bool same_hex_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only ASCII letters change, whatever the locale: 'F' (70) becomes 'f' (102).
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace talvio::sync
