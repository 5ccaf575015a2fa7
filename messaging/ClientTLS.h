#pragma once
// TLS client context for the broker connection: the client identity is read from its PKCS#12
// file in memory (the private key never touches the disk), the trust roots from a PEM file, and
// the broker's certificate is checked fully, its host name or IP address included.

#include "core/AppError.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <variant>

typedef struct ssl_ctx_st SSL_CTX;

namespace zelvan::ClientTLS {

struct ContextDeleter {
    void operator()(SSL_CTX* ctx) const;
};
using Context = std::unique_ptr<SSL_CTX, ContextDeleter>;

// identity: PKCS#12 file; passphrase: its passphrase (wiped after use by the callee's copy);
// rootCA: PEM trust roots; host: the name or IP address the broker's certificate must carry.
std::variant<Context, AppError> makeContext(const QString& identity, QByteArray passphrase,
                                            const QString& rootCA, const QString& host);

// The OpenSSL error queue of this thread as one line (emptied).
QString takeErrors();

}  // namespace zelvan::ClientTLS
