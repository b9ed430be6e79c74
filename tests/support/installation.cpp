/*
 * Builds the folder tree of a test installation and reads and writes the files in it. The
 * constructor makes the directories; later calls derive their paths from the stored root, which is
 * the only state. The info writers create the key file when needed, and the readers decode the
 * info file with that same key file. moveDataFolder and linkDataFolder work as a pair: the first
 * moves the cluster's folder away and returns link targets, the second puts one of them at the
 * vacated path.
 */
#include "installation.h"

#include "inifile.h"
#include "pgcluster.h"

#include "common/base/commonfunctions.h"
#include "common/base/tripledescipher.h"
#include "core/postgres/postgresinfofile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace vek::test {

Installation::Installation(const QString &root)
    : m_root(QFileInfo(root).absoluteFilePath())
{
    // The logs folder lies inside the data directory, so its mkpath makes both.
    for (const QString &dir : {workDirectory(), libraryDirectory(), logsDirectory()})
        QDir().mkpath(dir);
    // mkpath leaves the mode to the umask, so it is narrowed to the owner in a second step.
    QDir().mkpath(runtimeDirectory());
    ::chmod(QFile::encodeName(runtimeDirectory()).constData(), 0700);
    makeTraversable(dataDirectory());
}

QString Installation::configPath() const
{
    // Backslashes are ordinary characters in a Linux file name, so this is one file directly in
    // the working directory.
    return workDirectory() + QStringLiteral("/HKEY_LOCAL_MACHINE\\Software\\Halvorn\\Kovrant");
}

void Installation::writeConfig(const std::vector<std::pair<QString, QString>> &extra) const
{
    std::vector<std::pair<QString, QString>> entries = {
        {QStringLiteral("global/restaddress"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("global/restport"), QStringLiteral("8443")},
        {QStringLiteral("internal/library_path"), libraryDirectory()},
        {QStringLiteral("internal/data_directory"), dataDirectory()},
        {QStringLiteral("internal/runtime_directory"), runtimeDirectory()},
    };
    // Extra entries are appended, not merged: a key given again appears twice in its section.
    entries.insert(entries.end(), extra.begin(), extra.end());
    QFile file(configPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(iniText(entries)) < 0)
        throw std::runtime_error("cannot write the configuration");
    file.close();
    ::chmod(QFile::encodeName(configPath()).constData(), 0644);
}

std::unique_ptr<QSettings> Installation::openConfig() const
{
    return std::make_unique<QSettings>(configPath(), QSettings::IniFormat);
}

void Installation::linkPostgres() const
{
    const QString link = libraryDirectory() + QStringLiteral("/postgres");
    // An earlier link must go first, since QFile::link does not replace an existing name.
    QFile::remove(link);
    if (!QFile::link(QStringLiteral("/usr/lib/postgresql/15"), link))
        throw std::runtime_error("cannot link the PostgreSQL directory");
}

void Installation::writeInfo(const core::PostgresInfo &info) const
{
    TripleDesCipher cipher;
    cipher.loadOrCreateKeyFile(keyPath());
    QFile::remove(infoPath());
    QString error;
    if (!core::PostgresInfoFile::write(cipher, info, infoPath(), &error))
        throw std::runtime_error(("cannot write the info file: " + error).toStdString());
}

void Installation::writeInfoMap(const QVariantMap &map) const
{
    TripleDesCipher cipher;
    cipher.loadOrCreateKeyFile(keyPath());
    QFile file(infoPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(cipher.encryptString(variantMapToJson(map))) < 0)
        throw std::runtime_error("cannot write the info file");
    file.close();
    ::chmod(QFile::encodeName(infoPath()).constData(), 0600);
}

core::PostgresInfo Installation::readInfo() const
{
    TripleDesCipher cipher;
    const auto result = core::PostgresInfoFile::load(cipher, infoPath(), QString(), keyPath(), false);
    if (!result.ok)
        throw std::runtime_error(("cannot read the info file: " + result.detail).toStdString());
    return result.info;
}

} // namespace vek::test

namespace vek::test {

QVariantMap Installation::readInfoMap() const
{
    TripleDesCipher cipher;
    // The ok flag is not looked at, so a map comes back even where readInfo would throw.
    return core::PostgresInfoFile::load(cipher, infoPath(), QString(), keyPath(), false).map;
}

std::vector<Installation::DataFolderLink> Installation::moveDataFolder(const QString &movedTo) const
{
    // Two levels up from movedTo: /t/disk2/pg_data gives /t/mounts, and the hop is
    // /t/mounts/pg_data, a link to ../disk2/pg_data.
    const QString mounts = QFileInfo(QFileInfo(movedTo).path()).path() + QStringLiteral("/mounts");
    const QString hop = mounts + QLatin1Char('/') + QFileInfo(movedTo).fileName();
    // The steps run in this order and are not rolled back, so an empty result can also mean that
    // the folder has moved and only the hop is missing.
    if (!QDir().rename(pgDataDirectory(), movedTo) || !QDir().mkpath(mounts)
        || ::symlink(QFile::encodeName(QDir(mounts).relativeFilePath(movedTo)).constData(),
               QFile::encodeName(hop).constData())
            != 0)
        return {};
    return {
        { "data folder moved, an absolute link at its path", movedTo },
        { "data folder moved, a relative link at its path", QDir(dataDirectory()).relativeFilePath(movedTo) },
        { "data folder moved, a link to a relative link at its path", hop },
    };
}

bool Installation::linkDataFolder(const QString &target) const
{
    // This unlinks an earlier link without following it. A real directory stays and makes symlink
    // fail, so moveDataFolder has to come first.
    QFile::remove(pgDataDirectory());
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(pgDataDirectory()).constData()) == 0;
}

} // namespace vek::test
