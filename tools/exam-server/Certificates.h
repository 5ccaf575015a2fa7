/*
 * Creates at run time a self-signed CA with a P-256 key and a server certificate for the given
 * names, signed by that CA. The server certificate and its key are returned, and writePEM can
 * write the CA certificate as PEM. The CA's private key lives only inside makeRunCertificates, so
 * no further certificate can be signed with it. Every OpenSSL failure throws a runtime_error
 * prefixed with "certificate: ".
 */
#pragma once
// Certificates made for one run of the exam server: a fresh CA and a server certificate for the
// given hosts, signed by it. The private keys stay in memory; only the CA certificate is written
// out, for the client to trust.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvan::examserver {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Owns the certificates and the server key through the deleters above; the CA key is not kept.
struct RunCertificates {
    Cert ca;
    Cert server;
    Key serverKey;
};

namespace detail {

inline void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate: ") + what);
}

inline Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    check(bool(key), "key generation");
    return key;
}

// The context names the issuer and subject so that "hash" and "keyid:always" can be computed from
// their keys. X509_add_ext stores its own copy, so ext is freed either way.
inline void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    check(added, "extension");
}

// Version value 2 is X.509 v3. The serial is 16 random bytes with the top bit cleared, so its DER
// integer is positive. Validity runs from one hour before now to 30 days after.
inline Cert newCertificate(const std::string& commonName, EVP_PKEY* key) {
    Cert cert(X509_new());
    check(bool(cert), "allocation");
    check(X509_set_version(cert.get(), 2) == 1, "version");
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    serial[0] &= 0x7f;  // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    check(bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())), "serial");
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
          "subject");
    check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    return cert;
}

}  // namespace detail

// hosts: names and IP addresses the server certificate is valid for (at least one).
inline RunCertificates makeRunCertificates(const std::vector<std::string>& hosts) {
    using namespace detail;
    check(!hosts.empty(), "no host");
    RunCertificates out;
    Key caKey = newKey();
    out.ca = newCertificate("Zelvan local exam server CA", caKey.get());
    // Self-issued: the issuer name is the CA's own subject, and it is signed with its own key
    // below.
    check(X509_set_issuer_name(out.ca.get(), X509_get_subject_name(out.ca.get())) == 1, "issuer");
    // pathlen:0 lets this CA sign only end-entity certificates.
    addExtension(out.ca.get(), out.ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(out.ca.get(), out.ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must come before the server's authority key identifier, which "keyid:always" copies from the
    // issuer.
    addExtension(out.ca.get(), out.ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(out.ca.get(), caKey.get(), EVP_sha256()) > 0, "CA signature");

    out.serverKey = newKey();
    // The common name is the first host; clients match against the subjectAltName list built
    // below.
    out.server = newCertificate(hosts.front(), out.serverKey.get());
    check(X509_set_issuer_name(out.server.get(), X509_get_subject_name(out.ca.get())) == 1, "issuer");
    std::string names;
    for (const std::string& h : hosts) {
        unsigned char buf[16];
        const bool ip = inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
        names += (names.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + h;
    }
    addExtension(out.server.get(), out.ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(out.server.get(), out.ca.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(out.server.get(), out.ca.get(), NID_ext_key_usage, "serverAuth");
    addExtension(out.server.get(), out.ca.get(), NID_subject_alt_name, names);
    addExtension(out.server.get(), out.ca.get(), NID_subject_key_identifier, "hash");
    addExtension(out.server.get(), out.ca.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(out.server.get(), caKey.get(), EVP_sha256()) > 0, "server signature");
    return out;
}

// Throws if the file cannot be opened, written or closed; the file is closed before the write
// result is checked.
inline void writePEM(X509* cert, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    detail::check(f != nullptr, "cannot write the CA file");
    const bool ok = PEM_write_X509(f, cert) == 1;
    detail::check(std::fclose(f) == 0 && ok, "cannot write the CA file");
}

}  // namespace zelvan::examserver
