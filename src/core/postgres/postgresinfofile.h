#pragma once

#include "core/postgres/postgresinfo.h"

#include <QString>
#include <QVariantMap>

namespace vek {
class TripleDesCipher;
}

namespace vek::core {

// Reads and writes the encrypted info file; the caller passes the cipher and the paths.
class PostgresInfoFile
{
public:
    struct LoadResult
    {
        bool ok = false;
        PostgresInfo info; // defaults unless ok
        QVariantMap map; // the decoded file, empty when it could not be read or held no JSON object
        QString error; // fixed message of the failure
        QString detail; // the path, or the reader's reason
        QString path; // the file read, and the one to write back to
        // The file exists but could not be read or held no valid record: it may still hold the only
        // copy of the credentials, so write() refuses to replace it.
        bool existsUnusable = false;
    };

    // Loads (or creates) the key file, then reads the info file; the shared file is taken instead when
    // preferShared is set and it exists. Throws vek::Exception when the key cannot be had.
    static LoadResult load(TripleDesCipher &cipher, const QString &infoPath, const QString &sharedInfoPath,
        const QString &keyPath, bool preferShared);

    // Encrypts the record's map form and replaces the file at path atomically (mode 0600). Refuses to
    // replace a file that exists but does not hold a valid record. False with the reason in error.
    static bool write(
        const TripleDesCipher &cipher, const PostgresInfo &info, const QString &path, QString *error = nullptr);
};

} // namespace vek::core
