#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vek::test {

// A private temporary directory removed with the object.
class TempDir
{
public:
    TempDir();

    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

    // Writes (or replaces) a file below the directory, creating missing parents; returns its path.
    QString writeFile(const QString &name, const QByteArray &content) const;
    QByteArray readFile(const QString &name) const;
    QString mkdir(const QString &name) const;

private:
    QTemporaryDir m_dir;
};

// Fixture base for tests that need a scratch directory.
class TempDirTest : public ::testing::Test
{
protected:
    TempDir tmp;
};

} // namespace vek::test
