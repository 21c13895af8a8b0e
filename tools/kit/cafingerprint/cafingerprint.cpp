/*
 * Parses the first PEM certificate in a text, hashes it with SHA-256 and formats the digest. An
 * empty fingerprint signals failure and selects the fallback text.
 */
#include "tools/kit/cafingerprint/cafingerprint.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include <fmt/format.h>

namespace tessaryn::kit {

std::string CAFingerprint(std::string_view pem) {
  // The BIO reads the bytes of `pem` in place, so they must outlive it; the explicit length means
  // no terminating NUL is needed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return {};
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(cert.get(), EVP_sha256(), digest, &size) != 1) return {};
  std::string out = "sha256 Fingerprint=";
  // A colon goes before each byte but the first: 0x0C, 0x56 become 0C:56.
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{}{:02X}", i == 0 ? "" : ":", digest[i]);
  return out;
}

std::string ShownCA(std::string_view pem) {
  std::string fingerprint = CAFingerprint(pem);
  if (fingerprint.empty()) return fmt::format("<not a certificate, {} bytes>", pem.size());
  return fmt::format("<CA {}>", fingerprint);
}

}  // namespace tessaryn::kit
