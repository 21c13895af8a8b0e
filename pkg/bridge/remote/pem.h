// The company's CA texts read as OpenSSL certificates: PEM blocks split
// out of a text, each certificate block decoded on its own, and the verdict
// on each text. Inside the HTTPS client (and its pass module) only.
#pragma once

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/bridge/remote/remote.h"

namespace tessaryn::remote::tls {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

// One "-----BEGIN <label>-----" ... "-----END <label>-----" block of a PEM
// text, markers included; `closed` is false when the text (or the next
// BEGIN line) came before the END line.
struct PemBlock {
  std::string_view label;
  std::string_view text;
  bool closed = false;
};

// The blocks of `text` in order; lines between blocks are passed over.
[[nodiscard]] std::vector<PemBlock> SplitPEM(std::string_view text);

// The certificate of one closed certificate block, or null.
[[nodiscard]] X509Ptr DecodeCertificate(const PemBlock& block);

// The certificates of a PEM text, and the 1-based numbers (counting every
// block of the text) of certificate blocks that did not decode. A block that
// fails does not hide the blocks after it; blocks of other kinds (keys,
// CRLs) are passed over.
struct ParsedPEM {
  std::vector<X509Ptr> certs;
  std::vector<std::size_t> badBlocks;
};
[[nodiscard]] ParsedPEM ParsePEMCertificates(std::string_view text);

// The verdicts on CA texts and the certificates they give, from one parse:
// what the judge reports and what a bridge trusts cannot differ.
struct TrustedCAParse {
  std::vector<CAVerdict> verdicts;  // one per text
  std::vector<X509Ptr> certs;       // of every text, in order
};
[[nodiscard]] TrustedCAParse ParseTrustedCA(const std::vector<std::string>& texts);

}  // namespace tessaryn::remote::tls
