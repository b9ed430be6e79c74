#include "core/agent/nsh2client.h"

#include "common/base/commonfunctions.h"
#include "common/log/debugtext.h"
#include "common/log/log.h"
#include "core/agent/modulecall.h"

#include <QDir>
#include <QFileInfo>

namespace vek::core {

namespace {

constexpr quint16 StorageMid = 1011;

// Why the work directory (cleaned: `directory`) may not be wiped, or an empty text: the set-up removes it
// with everything below it, and an empty or relative path names the working directory (or one under it),
// the root everything. A link would have whatever it points to emptied, the root or an ancestor as well.
QString refusal(const QString &path, const QString &directory)
{
    if (path.isEmpty())
        return QStringLiteral("empty path");
    if (QDir::isRelativePath(path))
        return QStringLiteral("relative path");
    if (directory == QDir::rootPath())
        return QStringLiteral("root directory");
    if (QFileInfo(directory).isSymLink())
        return QStringLiteral("symbolic link");
    return QString();
}

} // namespace

Nsh2Client::Nsh2Client(const QString &workDirectory)
    : m_workDirectory(workDirectory)
{
}

void Nsh2Client::setup(Extension::ExtensionManager *host)
{
    prepareWorkDirectory();
    m_extensionManager = host;
    QString error;
    book(host, StorageMid, QVariantMap(), &Nsh2Client::onRecord, nullptr, &error);
}

void Nsh2Client::prepareWorkDirectory() const
{
    // The cleaned path is the one checked and wiped: a raw ".." after a link would lead elsewhere.
    const QString directory = QDir::cleanPath(m_workDirectory);
    const QString reason = refusal(m_workDirectory, directory);
    if (!reason.isEmpty()) {
        VEK_LOG_ERROR(4727, QStringLiteral("core.config"), "Network storage work directory refused",
            { "path", m_workDirectory }, { "reason", reason });
        return;
    }
    // Failures are left to the module, which reports what it cannot do in the directory.
    if (!isDirectoryEmpty(directory))
        removeDirectory(directory);
    QDir().mkpath(directory);
}

bool Nsh2Client::book(Extension::ExtensionManager *host, quint16 mid, const QVariantMap &input, kvs_notify_t callback,
    void *context, QString *error)
{
    static const modulecall::BookRule rule { QStringLiteral("nsh2"), QStringLiteral("mid"), 0, false };
    return modulecall::book(host, rule, callback, context, mid, input, error);
}

void Nsh2Client::onRecord(const QVariantMap *, void *) { }

QPair<QString, QString> makeLogParameter(const QString &key, const QVariant &value)
{
    return { key, Log::debugText(value) };
}

} // namespace vek::core
