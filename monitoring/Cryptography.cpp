/*
 * Protects evidence and exam files: scramble XORs a short data prefix with a mask, and encryptFile
 * reads a whole file, encrypts it with AES-128-CBC under a key made from the event code, writes
 * the ciphertext beside it and only then removes the plain file.
 */
#include "Cryptography.h"

#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "server/Response.h"

#include <QFile>
#include <QSaveFile>
#include <openssl/evp.h>
#include <memory>

namespace zelvan::Cryptography {

QByteArray scramble(QByteArray data, unsigned char mask) {
    // Example: 4 bytes have all 4 combined, 100 bytes only the first 10; empty data comes back
    // unchanged.
    const qsizetype n = std::min<qsizetype>(10, data.size());
    for (qsizetype i = 0; i < n; ++i) data[i] = static_cast<char>(static_cast<unsigned char>(data[i]) ^ mask);
    return data;
}

QByteArray scramble(const QByteArray& data) { return scramble(data, Settings::scrambleMask()); }

QByteArray keyFromEventCode(const QString& eventCode) {
    // The cut is on bytes, so a multi-byte character at the sixteenth byte is split; "ABC" gives 3
    // bytes followed by 13 zero bytes.
    QByteArray key = eventCode.toUtf8().left(16);
    key.append(QByteArray(16 - key.size(), '\0'));
    return key;
}

std::optional<QByteArray> encrypt(const QByteArray& plain, const QByteArray& key) {
    if (key.size() != 16) return std::nullopt;
    // The context is freed on every return path by the deleter.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return std::nullopt;
    const unsigned char iv[16] = {0};
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.constData()), iv) != 1)
        return std::nullopt;  // PKCS#7 padding is the default
    // PKCS#7 adds 1 to 16 bytes, so plain size plus 16 always fits: 20 bytes encrypt to 32, 32
    // bytes to 48.
    QByteArray out(plain.size() + 16, Qt::Uninitialized);
    int len1 = 0, len2 = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_EncryptUpdate(ctx.get(), o, &len1, reinterpret_cast<const unsigned char*>(plain.constData()),
                          static_cast<int>(plain.size())) != 1)
        return std::nullopt;
    if (EVP_EncryptFinal_ex(ctx.get(), o + len1, &len2) != 1) return std::nullopt;
    // Shrinks the buffer to what the update and final steps wrote.
    out.resize(len1 + len2);
    return out;
}

QString encryptFile(const QString& location, const QString& eventCode) {
    QFile in(location);
    if (!in.open(QIODevice::ReadOnly)) {
        ZLOG("Error encryption: " + in.errorString());
        return location;
    }
    const QByteArray plain = in.readAll();
    if (in.error() != QFileDevice::NoError) {
        ZLOG("Error encryption: " + in.errorString());
        return location;
    }
    in.close();

    auto cipher = encrypt(plain, keyFromEventCode(eventCode));
    if (!cipher) {
        ZLOG("Error encryption: Encryption isn't success!");
        return location;
    }

    const QString target = location + ".aes";
    QSaveFile out(target);
    // QSaveFile writes to a temporary file and renames it on commit, so a failed write leaves no
    // partial .aes file.
    if (!out.open(QIODevice::WriteOnly) || out.write(*cipher) != cipher->size() || !out.commit()) {
        ZLOG("Error encryption: " + out.errorString());
        return location;
    }
    // The plain file is removed only after the ciphertext is committed.
    QFile::remove(location);
    return target;
}

QString encryptFile(const QString& location) { return encryptFile(location, Response::shared().event().eventCode); }

}  // namespace zelvan::Cryptography
