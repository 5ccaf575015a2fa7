#pragma once
// Protection of evidence pictures and of the student's exam files once they were sent.

#include <QByteArray>
#include <QString>
#include <optional>

namespace zelvan::Cryptography {

// The evidence scrambler: the first 10 bytes XOR the mask, the rest unchanged. Applying it
// twice restores the data. Shorter data has all its bytes combined.
QByteArray scramble(QByteArray data, unsigned char mask);
// The same with the deployment mask (Settings::scrambleMask(), the value the server unscrambles with).
QByteArray scramble(const QByteArray& data);

// The AES-128 key of an event: the first 16 bytes of the UTF-8 event code, zero-filled when shorter.
QByteArray keyFromEventCode(const QString& eventCode);

// AES-128-CBC with PKCS#7 padding and a zero vector; absent when OpenSSL reports an error
// or the key is not 16 bytes long.
std::optional<QByteArray> encrypt(const QByteArray& plain, const QByteArray& key);

// Encrypts the file into "<location>.aes" (ciphertext only, written atomically) and removes the
// plain file. Returns the encrypted file's location, or the plain location when anything failed
// ("Error encryption: ..." in the log; the plain file then stays).
QString encryptFile(const QString& location, const QString& eventCode);
// The same with the current event's code.
QString encryptFile(const QString& location);

}  // namespace zelvan::Cryptography
