/*
 * Cuts CA texts into PEM blocks, decodes the certificate blocks with OpenSSL and records for each
 * text how many decoded and which failed. ParseTrustedCA hands each non-empty text to
 * ParsePEMCertificates, which walks the blocks from SplitPEM and sends those with a certificate
 * label to DecodeCertificate. Blocks are views into the caller's text, which must outlive them;
 * decoded certificates are owned and moved up into the result.
 */
#include "pkg/bridge/remote/pem.h"

#include <climits>
#include <cstring>
#include <utility>

#include <openssl/err.h>
#include <openssl/pem.h>

namespace tessaryn::remote {
namespace tls {
namespace {

bool IsCertificateLabel(std::string_view label) {
  return label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE" || label == "X509 CERTIFICATE";
}

}  // namespace

std::vector<PemBlock> SplitPEM(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kEnd = "-----END ";
  static constexpr std::string_view kDashes = "-----";
  std::vector<PemBlock> out;
  std::size_t blockStart = std::string_view::npos;
  std::string_view label;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    const std::size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line = text.substr(pos, (eol == std::string_view::npos ? text.size() : eol) - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The strict size test demands a label: "-----BEGIN -----" is exactly 11 + 5 characters and
    // opens nothing.
    if (line.starts_with(kBegin) && line.size() > kBegin.size() + kDashes.size() && line.ends_with(kDashes)) {
      // A block cut off by another BEGIN stays unclosed, so it will not decode, yet it keeps its
      // place in the numbering.
      if (blockStart != std::string_view::npos) out.push_back({label, text.substr(blockStart, pos - blockStart)});
      blockStart = pos;
      label = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
    } else if (blockStart != std::string_view::npos && line.size() == kEnd.size() + label.size() + kDashes.size() &&
               line.starts_with(kEnd) && line.ends_with(kDashes) && line.substr(kEnd.size(), label.size()) == label) {
      // Runs through the END line's newline. An END with a different label never gets here and
      // counts as block content.
      out.push_back({label, text.substr(blockStart, next - blockStart), true});
      blockStart = std::string_view::npos;
    }
    pos = next;
  }
  if (blockStart != std::string_view::npos) out.push_back({label, text.substr(blockStart)});
  return out;
}

X509Ptr DecodeCertificate(const PemBlock& block) {
  // The BIO takes an int length, and the view has no terminator to fall back on.
  if (!block.closed || block.text.size() > INT_MAX) return nullptr;
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(block.text.data(), static_cast<int>(block.text.size())));
  if (!bio) return nullptr;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  X509Ptr out;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    // An encrypted block (with headers) is no certificate we can use.
    if (header[0] == '\0') {
      // Decoding advances p; data stays put for the length check and the free.
      const unsigned char* p = data;
      const bool aux = std::strcmp(name, "TRUSTED CERTIFICATE") == 0;
      out.reset(aux ? d2i_X509_AUX(nullptr, &p, len) : d2i_X509(nullptr, &p, len));
      // Trailing bytes after the certificate mean a damaged block.
      if (out && p != data + len) out.reset();
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

ParsedPEM ParsePEMCertificates(std::string_view text) {
  ParsedPEM out;
  const std::vector<PemBlock> blocks = SplitPEM(text);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!IsCertificateLabel(blocks[i].label)) continue;
    if (X509Ptr cert = DecodeCertificate(blocks[i])) {
      out.certs.push_back(std::move(cert));
    } else {
      // Skipped blocks count too: a key, a good certificate and a broken one give 3.
      out.badBlocks.push_back(i + 1);
    }
  }
  // A failed decode leaves errors on this thread's queue; curl reads that
  // queue for its own diagnostics.
  ERR_clear_error();
  return out;
}

TrustedCAParse ParseTrustedCA(const std::vector<std::string>& texts) {
  TrustedCAParse out;
  out.verdicts.reserve(texts.size());
  for (const std::string& text : texts) {
    // Added before the empty check, so verdicts[i] belongs to texts[i] even when that text is
    // empty.
    CAVerdict& verdict = out.verdicts.emplace_back();
    if (text.empty()) continue;
    ParsedPEM parsed = ParsePEMCertificates(text);
    verdict.certificates = parsed.certs.size();
    verdict.badBlocks = std::move(parsed.badBlocks);
    for (X509Ptr& c : parsed.certs) out.certs.push_back(std::move(c));
  }
  return out;
}

}  // namespace tls

std::vector<CAVerdict> JudgeTrustedCA(const std::vector<std::string>& texts) {
  // The verdicts are moved out of the temporary, whose certificates are freed with it.
  return tls::ParseTrustedCA(texts).verdicts;
}

}  // namespace tessaryn::remote
