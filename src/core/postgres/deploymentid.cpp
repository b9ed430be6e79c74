/*
 * Builds the text that identifies an installation: a mutex-guarded, process-wide prefix followed
 * by an id taken from the system or from a file in the state directory. The prefix is read anew on
 * each call, so setting it later changes the identities handed out from then on.
 */
#include "core/postgres/deploymentid.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSaveFile>
#include <QUuid>

namespace vek {

namespace {
QMutex prefixMutex;
QString &prefixStorage()
{
    static QString prefix;
    return prefix;
}

QString readId(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readLine().trimmed());
}
} // namespace

void setDeploymentIdPrefix(const QString &prefix)
{
    QMutexLocker lock(&prefixMutex);
    prefixStorage() = prefix;
}

QString deploymentIdPrefixString()
{
    QMutexLocker lock(&prefixMutex);
    const QString &prefix = prefixStorage();
    return prefix.isEmpty() ? QStringLiteral("TRVX") : prefix;
}

QByteArray deploymentIdPrefix()
{
    return deploymentIdPrefixString().toUtf8();
}

QString installationIdentity(const QString &stateDirectory)
{
    QString id = readId(QStringLiteral("/etc/machine-id"));
    // A missing file reads as an empty string, so one test covers both absent and too short.
    // PostgresService::fillIdentifiers takes six characters after the prefix.
    if (id.size() < 6) {
        const QString kept = QDir(stateDirectory).filePath(QStringLiteral("installation.id"));
        id = readId(kept);
        if (id.size() < 6) {
            id = QUuid::createUuid().toString(QUuid::Id128);
            QDir().mkpath(stateDirectory);
            QSaveFile file(kept);
            if (file.open(QIODevice::WriteOnly)) {
                file.write(id.toLatin1() + '\n');
                file.commit();
            }
        }
    }
    return deploymentIdPrefixString() + id;
}

} // namespace vek
