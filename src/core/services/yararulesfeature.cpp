/*
 * Turns each operation on the rule sources and their issues into one named database command. The
 * public methods only build arguments and decode rows; they all go through run, which adds the
 * instance id, invokes the command and logs a failure with the caller's message id and text.
 */
#include "core/services/yararulesfeature.h"

#include "common/log/log.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace vek::core {

namespace {
const char *const Category = "core.yaragenerator";
} // namespace

YaraRulesFeature::YaraRulesFeature(const Clock *clock)
    : DbPrivate(QStringLiteral("yara"), SchemaVersion, clock)
{
}

YaraRulesFeature::~YaraRulesFeature() = default;

void YaraRulesFeature::init(Extension::ExtensionManager *extensionManager)
{
    DbPrivate::init(extensionManager);
    // Must follow the base's start, since it already issues a command. The record's empty source
    // is the key setIssues takes for the whole package, and its empty status keeps it from
    // counting as enabled.
    insertSource(YaraSourceRecord());
}

bool YaraRulesFeature::run(
    const char *command, QVariantList arguments, quint64 msgid, const char *failure, QVariant *results)
{
    // The instance id goes first in every command, so callers list only the arguments after it.
    arguments.prepend(QVariant::fromValue(static_cast<qint16>(instanceId())));
    QString error;
    if (invoke(QString::fromLatin1(command), arguments, results, &error))
        return true;
    VEK_LOG_WARNING(msgid, Category, failure, { "error", error });
    return false;
}

QList<YaraSourceRecord> YaraRulesFeature::getSources()
{
    QVariant results;
    // Callers cannot tell a failed query from an instance without sources.
    if (!run("yara.getSourcesQuery", {}, 3276, "Can not get sources from database", &results))
        return {};
    QList<YaraSourceRecord> sources;
    for (const QVariant &value : results.toList()) {
        // Columns are read by position; one missing from a short row gives an empty string or 0.
        const QVariantList row = value.toList();
        YaraSourceRecord record;
        record.source = row.value(0).toString();
        record.type = row.value(1).toString();
        record.status = row.value(2).toString();
        // A column that is no number reads as 0.
        record.column4 = row.value(3).toInt();
        sources.append(record);
    }
    return sources;
}

bool YaraRulesFeature::insertSource(const YaraSourceRecord &record)
{
    return run("yara.insertSourceQuery", { record.source, record.type, record.status }, 4205,
        "Can not insert sources from database");
}

bool YaraRulesFeature::resetIssues()
{
    return run("yara.resetIssuesQuery", {}, 4210, "Can not reset issues from database");
}

bool YaraRulesFeature::setIssues(const YaraSourceRecord &record, const QVariantList &issues)
{
    // QJsonObject sorts its keys: each issue reads {"message":…,"severity":…}.
    const QString text
        = QString::fromUtf8(QJsonDocument(QJsonArray::fromVariantList(issues)).toJson(QJsonDocument::Compact));
    // An empty issue list is sent as the text [].
    return run("yara.setIssuesQuery", { record.source, text }, 4209, "Can not set issues from database");
}

bool YaraRulesFeature::updateTime(const QString &source)
{
    // Integer division drops the milliseconds: 1999 becomes 1.
    const qint64 seconds = clock()->now().toMSecsSinceEpoch() / 1000;
    return run("yara.updateTimeQuery", { source, seconds }, 4208, "Can not update time from database");
}

} // namespace vek::core
