// A self-signed certificate made on the spot, for servers on loopback
// (tests, benchmarks) that clients trust through SSL_CERT_FILE.
#pragma once

#include <string>

namespace lanbeam {

struct PemIdentity {
    std::string certPem;
    std::string keyPem;
    std::string error;  // empty when made
};

// A P-256 key and a certificate valid from an hour ago for two days, for
// the subject alternative names (e.g. "DNS:localhost,IP:127.0.0.1"), under
// the common name. Usable as its own trust root.
PemIdentity makeSelfSigned(const std::string& subjectAltNames, const std::string& commonName);

}  // namespace lanbeam
