#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

class QFileDevice;
class QIODevice;

// Free helpers shared by the whole library: JSON, digests, files and small conversions.
namespace vek {

// JSON text <-> Qt containers; text that does not parse, or is of the other kind, gives an empty container.
QVariantMap jsonToVariantMap(const QString &json);
QVariantList jsonToVariantList(const QString &json);
QString variantMapToJson(const QVariantMap &map);
QString variantListToJson(const QVariantList &list);

// The value with every map member named in `names`, at any depth (lists included), replaced by `mask`.
QVariant maskMembers(const QVariant &value, const QSet<QString> &names, const QString &mask);

// The REST error body {"error_code": <code>, "error": "<text>"}.
QString errorJson(qint32 code, const QString &text);

namespace json {

// Strict accessors: each throws vek::Exception instead of returning a default.
QJsonArray getArray(const QJsonObject &object, const QString &key);
QJsonObject getObject(const QJsonObject &object, const QString &key);
QString getString(const QJsonObject &object, const QString &key);
QJsonObject toObject(const QString &name, const QJsonValue &value);

} // namespace json

// Digests as lower-case hexadecimal text; the device is opened here and closed on success.
QString hashDevice(QIODevice *device, const QString &name, QCryptographicHash::Algorithm algorithm);
// The same of a device already open for reading, from where it stands; it is left open.
QString hashOpenDevice(QIODevice *device, const QString &name, QCryptographicHash::Algorithm algorithm);
QString hashFileDevice(QFileDevice *device, QCryptographicHash::Algorithm algorithm);
QString hashFile(const QString &path, QCryptographicHash::Algorithm algorithm);
QString hashString(const QString &text, QCryptographicHash::Algorithm algorithm);
// The patterns of a lower-case hexadecimal MD5, SHA-1 and SHA-256 digest.
const QStringList &hashStringPatterns();
// True for an MD5, SHA-1 or SHA-256 digest in hexadecimal (any case): the lower-cased text matches one of
// hashStringPatterns().
bool isHashString(const QString &text);

// Whether the name is one path component: not empty, not "." or "..", without "/", "\" or NUL. Names that
// arrive from outside (the database module, descriptors, settings) are checked so before they are joined to a path.
bool isPathComponent(const QString &name);
// Copies the tree below source into destination, hidden entries included.
bool copyDirectory(const QString &source, const QString &destination);
// Removes a directory with everything below it, following no link below it; a missing path or a plain file is
// left alone. A link named as path is neither followed nor removed, and a path that cannot be looked up is not
// missing: both fail.
bool removeDirectory(const QString &path, QString *error = nullptr);
// True when the directory holds no entry at all (a missing directory counts as empty).
bool isDirectoryEmpty(const QString &path);
// True when a file can be created in the directory. The probe is a uniquely named file of its own,
// created exclusively and removed again, so no entry already in the directory is opened or changed.
bool canCreateFileIn(const QString &directory);
// Makes the file at path a new, empty file, so that its creation time is now.
void touchCreationTime(const QString &path);

// Random text over [0-9A-Za-z]; safe to call from any thread.
QString randomString(quint16 length);
// Equality of two secrets (tokens, hashes) in a time that does not depend on where they differ.
bool sameText(const QString &a, const QString &b);
// True when the value is not a string and converts to a double.
bool isNumber(const QVariant &value);
// Key name of value in the named enumeration of metaObject, empty when there is none.
QString enumKey(const QMetaObject &metaObject, qint32 value, const QByteArray &enumName);
// Bytes of the first YAML document ("---" through "...") of a device open for reading.
QByteArray extractYamlDocument(QIODevice *device);

} // namespace vek

namespace Log {

// Deletes the oldest files of dirPath matching pattern until count remain; returns how many it deleted.
int keepNewestFiles(const QString &dirPath, qint32 count, const QString &pattern);

} // namespace Log
