/*
 * Moves the record between memory and its encrypted file. Loading puts the key into the cipher,
 * decrypts the file, parses the JSON and lets PostgresInfoReader validate it; writing first runs a
 * file already there through the same steps, then encrypts the new record. Writing loads no key
 * itself, so the cipher must already hold the one load() obtained.
 */
#include "core/postgres/postgresinfofile.h"

#include "common/base/commonfunctions.h"
#include "common/base/tripledescipher.h"
#include "core/postgres/postgresinforeader.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace vek::core {

namespace {

struct Decoded
{
    // Tells a file that could not be opened from one that opened but decoded to an empty map.
    bool opened = false;
    QVariantMap map;
};

Decoded readInfoFile(const TripleDesCipher &cipher, const QString &path)
{
    Decoded decoded;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return decoded;
    decoded.opened = true;
    decoded.map = jsonToVariantMap(cipher.decrypt(file.readAll()));
    return decoded;
}

} // namespace

PostgresInfoFile::LoadResult PostgresInfoFile::load(TripleDesCipher &cipher, const QString &infoPath,
    const QString &sharedInfoPath, const QString &keyPath, bool preferShared)
{
    cipher.loadOrCreateKeyFile(keyPath);

    LoadResult result;
    result.path = (preferShared && QFileInfo::exists(sharedInfoPath)) ? sharedInfoPath : infoPath;

    const Decoded decoded = readInfoFile(cipher, result.path);
    if (!decoded.opened) {
        result.error = QStringLiteral("Could not read postgres's information file");
        result.detail = result.path;
        // exists() follows links and is false for a dangling one, hence the second test. A path
        // with nothing at it leaves the flag false, and write() may then create the file.
        result.existsUnusable = QFileInfo::exists(result.path) || QFileInfo(result.path).isSymLink();
        return result;
    }
    // Handed out even when validation fails below: PostgresService::start reads flags from the map
    // that the record may lack, such as postgres_first_setup.
    result.map = decoded.map;

    PostgresInfoReader reader(result.map);
    QString readError;
    if (!reader.read(&readError)) {
        result.error = QStringLiteral("Could not load postgres's information from file");
        result.detail = readError;
        result.existsUnusable = true;
        return result;
    }
    result.info = reader.info();
    result.ok = true;
    return result;
}

bool PostgresInfoFile::write(
    const TripleDesCipher &cipher, const PostgresInfo &info, const QString &path, QString *error)
{
    const auto fail = [error](const QString &message) {
        if (error)
            *error = message;
        return false;
    };

    // Rewriting defaults over a file that could not be read would lose the credentials it holds.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
        const Decoded existing = readInfoFile(cipher, path);
        if (!existing.opened || !PostgresInfoReader(existing.map).read(nullptr))
            return fail(QStringLiteral("Refusing to overwrite postgres's information file that could not be read"));
    }

    const QByteArray bytes = cipher.encryptString(variantMapToJson(info.toMap()));

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("Could not open file for write"));
    // The mode is narrowed on the temporary file before the first byte goes in. Only commit() puts
    // it in place, so a failed or short write leaves the previous file as it was.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || file.write(bytes) != bytes.size()
        || !file.commit()) {
        file.cancelWriting();
        return fail(QStringLiteral("Could not write postgres's information file"));
    }
    return true;
}

} // namespace vek::core
