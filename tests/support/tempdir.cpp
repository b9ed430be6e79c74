/*
 * Wraps a temporary directory with file helpers that throw std::runtime_error on failure, so tests
 * need no checks of their own.
 */
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace vek::test {

TempDir::TempDir()
{
    if (!m_dir.isValid())
        throw std::runtime_error("cannot create a temporary directory");
}

QString TempDir::writeFile(const QString &name, const QByteArray &content) const
{
    const QString path = filePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A short write counts as a failure too.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        throw std::runtime_error("cannot write " + path.toStdString());
    return path;
}

QByteArray TempDir::readFile(const QString &name) const
{
    // An absolute name is used as it is, because QTemporaryDir::filePath() accepts only relative
    // ones.
    QFile file(QDir::isAbsolutePath(name) ? name : filePath(name));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + file.fileName().toStdString());
    return file.readAll();
}

QString TempDir::mkdir(const QString &name) const
{
    const QString path = filePath(name);
    // An existing directory counts as success, so repeated calls are fine.
    if (!QDir().mkpath(path))
        throw std::runtime_error("cannot create " + path.toStdString());
    return path;
}

} // namespace vek::test
