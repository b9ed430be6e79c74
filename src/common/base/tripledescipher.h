#pragma once

#include <QByteArray>
#include <QString>

#include <array>

namespace vek {

// Triple-DES (EDE3) string cipher in 8-bit cipher-feedback mode for secrets the system stores.
// The initialisation vector is key part 1 and every call starts afresh, so equal texts give equal bytes.
class TripleDesCipher
{
public:
    static constexpr int PartSize = 8;
    static constexpr int KeySize = 3 * PartSize;

    // Loads the key parts from a key file, or generates them and creates the file (mode 0600) when
    // there is none. A key file that exists but is short or unreadable is never replaced.
    void loadOrCreateKeyFile(const QString &path);
    // Key parts from 24 raw bytes (a shorter input is padded with zero bytes).
    void setKey(const QByteArray &key);
    void setKeyFromBase64(const QString &key);
    bool hasKey() const { return m_hasKey; }

    QByteArray encrypt(const QByteArray &plain) const;
    QByteArray encryptString(const QString &plain) const;
    QString decrypt(const QByteArray &cipher) const;
    // Encrypts or decrypts length bytes of input into output (which may be the same buffer).
    void crypt(const char *input, char *output, qsizetype length, bool encrypt) const;

private:
    using Part = std::array<unsigned char, PartSize>;

    // The three parts after the parity adjustment (part 1 || part 2 || part 3).
    QByteArray key() const;

    void setParts(const QByteArray &key);

    std::array<Part, 3> m_parts {};
    bool m_hasKey = false;
};

} // namespace vek
