#pragma once

#include "common/base/exception.h"
#include "common/log/logger.h"
#include "common/update/package.h"
#include "fakes/recordingoutput.h"
#include "qstringprinter.h"
#include "tempdir.h"

#include <QFile>
#include <QList>

#include <gtest/gtest.h>

#include <string>

namespace vek::test {

// The text of the vek::Exception that work throws; "(none)" when it returns.
template <typename Work> std::string thrownBy(Work &&work)
{
    try {
        work();
    } catch (const Exception &e) {
        return e.message().toStdString();
    }
    return "(none)";
}

// How a refused descriptor's bytes appear in its exception: the first 256 as Latin-1 text, and the whole size
// when there are more.
inline QString quotedDescriptor(const QByteArray &content)
{
    if (content.size() <= 256)
        return QString::fromLatin1(content);
    return QString::fromLatin1(content.left(256)) + QStringLiteral("... (%1 bytes)").arg(content.size());
}

// The fields of a package record in declaration order, for comparing whole records.
inline QString describe(const update::Package &p)
{
    return QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9|%10")
        .arg(p.engineId, p.name, p.type, p.version, p.arcPath, p.descPath)
        .arg(qint32(p.state))
        .arg(p.dTime)
        .arg(p.folder)
        .arg(p.generated ? "true" : "false");
}

// Overwrites the start of the first entry's compressed data, so that inflating it fails; returns the new
// archive bytes.
inline QByteArray corruptFirstEntry(const QString &zipPath)
{
    QFile zip(zipPath);
    if (!zip.open(QIODevice::ReadWrite))
        return QByteArray();
    QByteArray bytes = zip.readAll();
    // The data begins after the 30-byte local header, the name and the extra field.
    const int dataStart = 30 + quint8(bytes[26]) + quint8(bytes[28]);
    bytes.replace(dataStart, 40, QByteArray(40, char(0xff)));
    zip.seek(0);
    zip.write(bytes);
    return bytes;
}

// A scratch directory and a recording of everything logged.
class UpdateTest : public TempDirTest
{
protected:
    void SetUp() override { log = RecordingOutput::install(Log::Dump); }
    void TearDown() override { Log::Logger::instance()->removeAllOutputs(); }

    // The ids of the records logged so far at WARNING or above, in order.
    QList<quint64> problemIds()
    {
        EXPECT_TRUE(log->settle());
        QList<quint64> ids;
        for (const Log::log_info_ptr &record : log->records()) {
            if (record->level >= Log::Warning)
                ids.append(record->msgid);
        }
        return ids;
    }

    RecordingOutput *log = nullptr;
};

} // namespace vek::test
