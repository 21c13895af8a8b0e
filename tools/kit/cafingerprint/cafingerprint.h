// The one way the kit's tools show a CA certificate: its SHA-256
// fingerprint as "openssl x509 -noout -fingerprint -sha256" prints it, so
// the same CA reads the same in hwd-parent, shield-peer and openssl.
#pragma once

#include <string>
#include <string_view>

namespace tessaryn::kit {

// "sha256 Fingerprint=0C:56:...:F8" of the first certificate in `pem`;
// empty when `pem` holds no readable certificate.
[[nodiscard]] std::string CAFingerprint(std::string_view pem);

// What a printed line shows in place of a CA text: "<CA sha256
// Fingerprint=...>", or "<not a certificate, N bytes>".
[[nodiscard]] std::string ShownCA(std::string_view pem);

}  // namespace tessaryn::kit
