#pragma once

#include "common/base/dbprivate.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

namespace vek::core {

// One place YARA rules are fetched from.
struct YaraSourceRecord
{
    QString source; // a folder path ("local") or a URL ("http")
    QString type; // "local" or "http"
    QString status; // only the exact text "enabled" makes the source take part
    qint64 column4 = 0;
};

// The facade of the "yara" schema: the rule sources of this instance and the issues stored about them. Each
// operation is one command; a failure is logged here and answered as an empty list or false.
class YaraRulesFeature : public QObject, public sql::DbPrivate
{
    Q_OBJECT

public:
    static constexpr int SchemaVersion = 60;

    explicit YaraRulesFeature(const Clock *clock = Clock::system());
    ~YaraRulesFeature() override;

    // The base's start, then the empty record, whose insertion may fail without stopping the start.
    void init(Extension::ExtensionManager *extensionManager) override;

    QList<YaraSourceRecord> getSources();
    bool insertSource(const YaraSourceRecord &record);
    bool resetIssues();
    // Stores the issues ({"severity", "message"} maps) of the record's source; an empty source stands for
    // the whole package.
    bool setIssues(const YaraSourceRecord &record, const QVariantList &issues);
    // Stamps the source with the current time in whole seconds.
    bool updateTime(const QString &source);

private:
    bool run(
        const char *command, QVariantList arguments, quint64 msgid, const char *failure, QVariant *results = nullptr);
};

} // namespace vek::core
