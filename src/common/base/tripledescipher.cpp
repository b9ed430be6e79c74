/*
 * Holds a 24-byte Triple-DES key as three 8-byte parts and runs data through OpenSSL with it. A
 * key file, raw bytes and base64 text all end in setParts, which fixes the parity bits and marks
 * the key as present; until then crypt throws. Encryption and decryption share crypt and differ
 * only in its direction flag. Each crypt call sets up its own OpenSSL context, so no cipher state
 * passes from one call to the next.
 */
#include "common/base/tripledescipher.h"

#include "common/base/exception.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace vek {

namespace {

// The DES keys whose schedules make encryption an involution or pair it with another key.
const unsigned char WeakKeys[16][8] = {
    { 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01 },
    { 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE },
    { 0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E },
    { 0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1 },
    { 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE },
    { 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01 },
    { 0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1 },
    { 0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E },
    { 0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1 },
    { 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01 },
    { 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE },
    { 0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E },
    { 0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E },
    { 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01 },
    { 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE },
    { 0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1 },
};

// DES uses the low bit of each key byte as an odd-parity bit.
unsigned char withOddParity(unsigned char byte)
{
    // The upper seven bits are kept and the low bit makes the count of ones odd: 0x03 keeps 0x02,
    // one bit set, and stays 0x02; 0x00 has none and becomes 0x01.
    unsigned char high = byte & 0xFE;
    int ones = 0;
    for (unsigned char b = high; b; b >>= 1)
        ones += b & 1;
    return static_cast<unsigned char>(high | ((ones % 2 == 0) ? 1 : 0));
}

// The table's entries carry odd parity, so a part must have been through withOddParity first, or a
// match could be missed.
bool isWeakKey(const unsigned char *part)
{
    return std::any_of(std::begin(WeakKeys), std::end(WeakKeys),
        [part](const unsigned char(&weak)[8]) { return std::memcmp(weak, part, 8) == 0; });
}

struct ContextFree
{
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};

const QString GenerateFailed = QStringLiteral("Failed to generate password key");

} // namespace

void TripleDesCipher::loadOrCreateKeyFile(const QString &path)
{
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one; the second test sends that case to
    // the read below, which fails, instead of to key generation.
    if (info.exists() || info.isSymLink()) {
        // An existing key is the only way to read the stored credentials: refuse rather than replace it.
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw Exception(QStringLiteral("Could not read the password key file: %1").arg(path));
        // Only the first 24 bytes count; anything after them in the file is ignored.
        const QByteArray bytes = file.read(KeySize);
        if (bytes.size() < KeySize)
            throw Exception(
                QStringLiteral("The password key file is shorter than %1 bytes: %2").arg(KeySize).arg(path));
        setParts(bytes);
        return;
    }

    QByteArray generated;
    for (int n = 0; n < 3; ++n) {
        Part part {};
        if (RAND_bytes(part.data(), PartSize) != 1)
            throw Exception(GenerateFailed);
        // Tested before the parity step, which turns each zero byte into 0x01 and would hide an
        // all-zero part.
        if (std::all_of(part.begin(), part.end(), [](unsigned char b) { return b == 0; }))
            throw Exception(GenerateFailed);
        for (unsigned char &b : part)
            b = withOddParity(b);
        if (isWeakKey(part.data()))
            throw Exception(GenerateFailed);
        generated.append(reinterpret_cast<const char *>(part.data()), PartSize);
    }

    // Created exclusively and private; a key that is not stored would make the info file unreadable later.
    QFile file(path);
    // NewOnly makes the open fail if a file has appeared since the check above, so that file is
    // not overwritten.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        throw Exception(QStringLiteral("Could not create the password key file: %1").arg(path));
    // A write may get no further than Qt's buffer, so the flush is part of the test, and the error
    // state is read after close to catch a failure there too.
    const bool written = file.write(generated) == KeySize && file.flush();
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        // A partial file left behind would be found by the next call and refused as too short.
        file.remove();
        throw Exception(QStringLiteral("Could not write the password key file: %1").arg(path));
    }
    // Reached only once the file is stored, so a failure above leaves the cipher's earlier key
    // state unchanged.
    setParts(generated);
}

void TripleDesCipher::setKey(const QByteArray &key)
{
    setParts(key);
}

void TripleDesCipher::setKeyFromBase64(const QString &key)
{
    setParts(QByteArray::fromBase64(key.toUtf8()));
}

void TripleDesCipher::setParts(const QByteArray &key)
{
    for (int n = 0; n < 3; ++n) {
        Part &part = m_parts[n];
        part.fill(0);
        // mid() gives fewer bytes, or none, past the end of the input. With 10 bytes, part 0 takes
        // bytes 0 to 7, part 1 takes bytes 8 and 9 and six padding bytes, and part 2 is all
        // padding; each padding byte ends up as 0x01. Bytes beyond 24 are dropped.
        const QByteArray bytes = key.mid(n * PartSize, PartSize);
        for (int i = 0; i < bytes.size(); ++i)
            part[i] = withOddParity(static_cast<unsigned char>(bytes.at(i)));
        for (int i = int(bytes.size()); i < PartSize; ++i)
            part[i] = withOddParity(0);
    }
    m_hasKey = true;
}

QByteArray TripleDesCipher::key() const
{
    QByteArray result;
    for (const Part &part : m_parts)
        result.append(reinterpret_cast<const char *>(part.data()), PartSize);
    return result;
}

QByteArray TripleDesCipher::encrypt(const QByteArray &plain) const
{
    // Empty input returns before crypt is reached, so it needs no key.
    if (plain.isEmpty())
        return QByteArray();
    // CFB-8 adds no padding, so the output is as long as the input; the buffer can start
    // uninitialised because crypt fills it all or throws.
    QByteArray result(plain.size(), Qt::Uninitialized);
    crypt(plain.constData(), result.data(), plain.size(), true);
    return result;
}

QByteArray TripleDesCipher::encryptString(const QString &plain) const
{
    return encrypt(plain.toUtf8());
}

QString TripleDesCipher::decrypt(const QByteArray &cipher) const
{
    if (cipher.isEmpty())
        return QString();
    QByteArray result(cipher.size(), Qt::Uninitialized);
    crypt(cipher.constData(), result.data(), cipher.size(), false);
    return QString::fromUtf8(result);
}

void TripleDesCipher::crypt(const char *input, char *output, qsizetype length, bool encrypt) const
{
    if (!m_hasKey)
        throw Exception(QStringLiteral("Triple-DES cipher used without a key"));
    const EVP_CIPHER *cipher = EVP_des_ede3_cfb8();
    const std::unique_ptr<EVP_CIPHER_CTX, ContextFree> context(EVP_CIPHER_CTX_new());
    const QByteArray key = this->key();
    if (!cipher || !context
        || EVP_CipherInit_ex2(context.get(), cipher, reinterpret_cast<const unsigned char *>(key.constData()),
               m_parts[0].data(), encrypt ? 1 : 0, nullptr)
            != 1)
        throw Exception(QStringLiteral("Triple-DES cipher could not be set up"));

    // CFB-8 keeps its state between updates, so long inputs are fed in int-sized slices.
    qsizetype done = 0;
    while (done < length) {
        // OpenSSL takes the length as an int. An input of 3,000,000,000 bytes goes in as two
        // slices of 1,073,741,823 and one of 852,516,354.
        const int chunk = int(std::min<qsizetype>(length - done, INT_MAX / 2));
        int produced = 0;
        // This mode gives one byte out for each byte in, so any other count is a failure, and no
        // final call is needed to collect a remainder.
        if (EVP_CipherUpdate(context.get(), reinterpret_cast<unsigned char *>(output + done), &produced,
                reinterpret_cast<const unsigned char *>(input + done), chunk)
                != 1
            || produced != chunk)
            throw Exception(QStringLiteral("Triple-DES cipher failed"));
        done += chunk;
    }
}

} // namespace vek
