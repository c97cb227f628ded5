/*
 * Builds a P-256 key and a self-signed X.509 certificate in memory and returns both as PEM text; a
 * failure before signing returns only an error message, and the Free functor releases the key,
 * certificate and BIOs on every return.
 */
#include "lanbeam/self_signed.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace lanbeam {

namespace {

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // A memory BIO's data is not NUL-terminated, so the length it returns sets the string size.
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

bool addExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are the certificate itself, since it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) {
        return false;
    }
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
}

}  // namespace

PemIdentity makeSelfSigned(const std::string& subjectAltNames, const std::string& commonName) {
    PemIdentity identity;
    std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, Free> cert(X509_new());
    if (!key || !cert) {
        identity.error = "cannot make a key";
        return identity;
    }
    // The value 2 marks an X.509 v3 certificate, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    BIGNUM* serialNumber = BN_bin2bn(serial, RAND_bytes(serial, sizeof serial) == 1 ? sizeof serial : 0, nullptr);
    BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(cert.get()));
    BN_free(serialNumber);
    // Offsets are in seconds: -3600 is an hour back, and 2 * 86400 is 172800, two days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // Issuer equals subject: the mark of a self-signed certificate.
    X509_set_issuer_name(cert.get(), name);
    // CA:TRUE, marked critical, lets clients load this certificate as a trust root; the signature
    // uses the certificate's own key.
    if (!addExtension(cert.get(), NID_subject_alt_name, subjectAltNames) ||
        !addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        identity.error = "cannot make a certificate for " + subjectAltNames;
        return identity;
    }
    std::unique_ptr<BIO, Free> certOut(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, Free> keyOut(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(certOut.get(), cert.get());
    PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    identity.certPem = bioText(certOut.get());
    identity.keyPem = bioText(keyOut.get());
    return identity;
}

}  // namespace lanbeam
