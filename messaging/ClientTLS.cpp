/*
 * Builds the OpenSSL client context for the broker connection. The PKCS#12 identity is read whole
 * into memory, parsed with the passphrase, and its certificate, chain and key are installed into a
 * new TLS 1.2+ context, together with the root file and the broker name or address the peer must
 * match. The passphrase copy and the identity bytes are wiped on every return path. Each failure
 * becomes an AppError whose text ends with the drained OpenSSL error queue, and the queue is
 * cleared before and after so no stale entry leaks into that text.
 */
#include "ClientTLS.h"

#include <QFile>
#include <QHostAddress>
#include <mutex>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace zelvan::ClientTLS {

void ContextDeleter::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

// Drains the queue oldest first, one formatted line per entry joined with "; "; an empty queue
// gives an empty string. Each entry is cut to 255 characters by the buffer.
QString takeErrors() {
    QStringList parts;
    while (unsigned long e = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(e, buffer, sizeof buffer);
        parts << QString::fromUtf8(buffer);
    }
    return parts.join("; ");
}

namespace {

// Identities exported with the older PKCS#12 ciphers need the legacy provider; loading it
// explicitly also needs the default provider loaded explicitly.
// They stay loaded for the life of the process; the handles are kept so that they stay owned.
void loadProviders() {
    // call_once keeps the two loads to a single run even when contexts are built from several
    // threads.
    static std::once_flag once;
    static OSSL_PROVIDER* legacy = nullptr;
    static OSSL_PROVIDER* standard = nullptr;
    std::call_once(once, [] {
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        standard = OSSL_PROVIDER_load(nullptr, "default");
        // A failed provider load only leaves entries on the queue; clearing them keeps them out of
        // the detail of a later, unrelated failure.
        ERR_clear_error();
    });
}

// Owns what PKCS12_parse hands back, so every early return frees it; the free calls accept null.
// The context takes its own references (use_certificate, add1_chain_cert), so freeing these
// afterwards is fine.
struct Parsed {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    ~Parsed() {
        EVP_PKEY_free(key);
        X509_free(cert);
        sk_X509_pop_free(chain, X509_free);
    }
};

// Gives "what: detail" when the queue has entries, e.g. "Unable to read the root certificate:
// error:...", otherwise just "what".
AppError failure(const QString& what) {
    QString detail = takeErrors();
    return AppError::custom(detail.isEmpty() ? what : what + ": " + detail);
}

}  // namespace

std::variant<Context, AppError> makeContext(const QString& identity, QByteArray passphrase,
                                            const QString& rootCA, const QString& host) {
    loadProviders();
    // The queue must be empty here so that failure() reports only errors raised by this call.
    ERR_clear_error();
    // passphrase is taken by value, so this wipes the callee's own copy whatever path the function
    // leaves by.
    struct Wipe {
        QByteArray& bytes;
        ~Wipe() {
            if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), bytes.size());
        }
    } wipe{passphrase};

    QFile file(identity);
    if (!file.open(QIODevice::ReadOnly)) return AppError::custom("Unable to read the client identity");
    QByteArray der = file.readAll();
    file.close();
    // der holds the whole identity, private key included, so it is wiped as soon as the function
    // returns.
    struct WipeDer {
        QByteArray& bytes;
        ~WipeDer() {
            if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), bytes.size());
        }
    } wipeDer{der};

    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    // d2i_PKCS12 advances p past the bytes it read; null means the file is not DER PKCS#12.
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, der.size());
    if (!p12) return failure("Unable to read the client identity");
    Parsed parsed;
    int ok = PKCS12_parse(p12, passphrase.constData(), &parsed.key, &parsed.cert, &parsed.chain);
    PKCS12_free(p12);
    // A bundle without a key or without a leaf certificate is refused; the extra chain is
    // optional.
    if (!ok || !parsed.key || !parsed.cert) return failure("Unable to open the client identity");

    Context ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return failure("Unable to create the TLS context");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);

    if (SSL_CTX_use_certificate(ctx.get(), parsed.cert) != 1) return failure("Unable to use the client certificate");
    // The rest of the bundle goes out as the chain, in bundle order.
    for (int i = 0; parsed.chain && i < sk_X509_num(parsed.chain); ++i) {
        if (SSL_CTX_add1_chain_cert(ctx.get(), sk_X509_value(parsed.chain, i)) != 1)
            return failure("Unable to use the client certificate chain");
    }
    // check_private_key also confirms the key belongs to the certificate installed above.
    if (SSL_CTX_use_PrivateKey(ctx.get(), parsed.key) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
        return failure("Unable to use the client key");

    // Only a CA file is loaded, no directory; encodeName gives the path in the file-system
    // encoding.
    QByteArray ca = QFile::encodeName(rootCA);
    if (SSL_CTX_load_verify_locations(ctx.get(), ca.constData(), nullptr) != 1)
        return failure("Unable to read the root certificate");

    // Full verification of the broker: a chain to the roots, and the name or address we dialled.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
    // Whole-label wildcards such as "*.example.org" still match, but partial ones like
    // "br*.example.org" do not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    QByteArray hostBytes = host.toUtf8();
    QHostAddress address;
    int set = address.setAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, hostBytes.constData())
                                        : X509_VERIFY_PARAM_set1_host(param, hostBytes.constData(), 0);
    if (set != 1) return failure("Unable to set the broker name");
    // Successful calls can leave entries behind; clearing them keeps them out of later
    // takeErrors() results on this thread.
    ERR_clear_error();
    return ctx;
}

}  // namespace zelvan::ClientTLS
