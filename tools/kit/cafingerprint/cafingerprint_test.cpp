/*
 * Runs one table of PEM texts through both functions: readable ones must give the known
 * fingerprint, the others an empty string and the byte-count text.
 */
#include "tools/kit/cafingerprint/cafingerprint.h"

#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace tessaryn::kit {
namespace {

// A CA made by make_cert.sh; its fingerprint as openssl printed it.
constexpr std::string_view kPem = R"(-----BEGIN CERTIFICATE-----
MIIBejCCASCgAwIBAgIUY217HtdFReRnxrC+2WEmQYdSrtYwCgYIKoZIzj0EAwIw
GzEZMBcGA1UEAwwQdGVzc2FyeW4tdGVzdC1jYTAeFw0yNjEyMTYxNzQ3NTlaFw0y
NjEyMTkxNzQ3NTlaMBsxGTAXBgNVBAMMEHRlc3NhcnluLXRlc3QtY2EwWTATBgcq
hkjOPQIBBggqhkjOPQMBBwNCAASN0bMbRjWw+8oVeQaAyYf8n2Vo5V9buEjqSAo6
STiGFLlo1j9QHBZFsSOVihZWYzUsexk7Sg35Z7op9RZFDkAZo0IwQDAPBgNVHRMB
Af8EBTADAQH/MA4GA1UdDwEB/wQEAwIBBjAdBgNVHQ4EFgQU+a/RS5QqG0DLj0sz
hOMOxeUIyoUwCgYIKoZIzj0EAwIDSAAwRQIgBQPIUfLKteVCCbRXfOpjxI4TPJFU
hbmPgPTueMTYM3ICIQC0P8pAbYOUFiwzdgUXS44emi/IYH0vkQt8RQOleO5MlQ==
-----END CERTIFICATE-----
)";
constexpr std::string_view kFingerprint =
    "sha256 Fingerprint=0C:56:E0:34:1B:95:27:26:20:B5:3D:33:0A:6B:7E:0C:DE:F5:6B:D7:7D:43:90:A5:EC:81:FD:15:99:A8:D6:"
    "F8";

TEST(CAFingerprintTest, ShowsTheFingerprintOpensslPrints) {
  std::string crlf;
  // Turns each \n into \r\n and keeps the other characters, so the same certificate is tried with
  // both kinds of line end.
  for (char c : kPem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // The first three hold the whole certificate. The one cut at 200 characters keeps its BEGIN line
  // but loses the END line, so the PEM reader finds no complete block.
  struct Case {
    const char* name;
    std::string pem;
    bool isCA;
  } cases[] = {
      {"plain", std::string(kPem), true},
      {"CRLF line ends", crlf, true},
      {"text around it", "before\n" + std::string(kPem) + "after", true},
      {"cut short", std::string(kPem.substr(0, 200)), false},
      {"empty", "", false},
      {"not base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", false},
  };
  for (const auto& c : cases) {
    // Puts the case's name in a failure message, since the cases share the same two expectations.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CAFingerprint(c.pem), c.isCA ? kFingerprint : "");
    // The count is the size of the input as passed, so the empty case expects 0 bytes.
    EXPECT_EQ(ShownCA(c.pem), c.isCA ? fmt::format("<CA {}>", kFingerprint)
                                     : fmt::format("<not a certificate, {} bytes>", c.pem.size()));
  }
}

}  // namespace
}  // namespace tessaryn::kit
