// The stand-in management server's certificates: made by the kit's one
// recipe (make-cert) in a directory only the caller controls, and shown by
// their fingerprint wherever a line would hold a whole certificate.
#pragma once

#include <string>
#include <string_view>

namespace tessaryn::hwdparent {

// A CA of its own and a certificate for 127.0.0.1 signed by it, in `dir`
// (made, mode 0700, when missing; refused when others could change it), by
// the kit's certificate recipe beside this program. Files of an earlier run
// are replaced, each created anew without following links.
[[nodiscard]] bool MakeCertificates(const std::string& dir, std::string& why);

// Certificates fill screens: each shown by its fingerprint in printed lines
// (a log line holds them with its line feeds escaped as \n).
[[nodiscard]] std::string WithoutPem(std::string_view text);

}  // namespace tessaryn::hwdparent
