#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QPair>
#include <QStringList>

#include <stdexcept>

namespace vek::test {

// What a fuzz target keeps for the test suite to replay: every file of its seed folder and of the folder
// of inputs it once failed on, as (path, bytes).
inline QList<QPair<QString, QByteArray>> keptFuzzInputs(const QStringList &folders)
{
    QList<QPair<QString, QByteArray>> inputs;
    for (const QString &folder : folders) {
        const QDir dir(folder);
        for (const QString &name : dir.entryList(QDir::Files)) {
            QFile file(dir.filePath(name));
            if (!file.open(QIODevice::ReadOnly))
                throw std::runtime_error("cannot read " + file.fileName().toStdString());
            inputs.append({ file.fileName(), file.readAll() });
        }
    }
    return inputs;
}

} // namespace vek::test
