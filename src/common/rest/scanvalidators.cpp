/*
 * Checks the settings objects of several admin pages before they are accepted. An empty answer
 * means valid; otherwise the text describes the first problem found, so the order of the checks
 * decides what the caller sees. The wording differs between validators and is part of what each
 * one answers.
 */
#include "common/rest/scanvalidators.h"

#include "common/rest/validatorterms.h"

#include <QTime>

namespace vek::rest {

using namespace terms;

QString ScanValidator::validate(const QVariantMap &value)
{
    const QString key = QStringLiteral("max_queue_per_agent");
    if (!value.contains(key))
        return missingKey(key);
    const std::optional<qlonglong> queue = toLongLong(value.value(key));
    // Both limits are allowed: 4 and 40000 pass, 3 and 40001 do not.
    if (!queue || *queue < 4 || *queue > 40000)
        return invalidValue(key);
    return QString();
}

QString SyncFileScanValidator::validate(const QVariantMap &value)
{
    const QString key = QStringLiteral("timeout");
    // Together with the next check this makes "timeout" the only key that can be present.
    if (value.size() != 1)
        return QStringLiteral("Invalid number of keys");
    if (!value.contains(key))
        return QStringLiteral("Missing required key");
    if (!isConvertible<int>(value, key))
        return invalidValue(key);
    // Text that is no number becomes 0 in toInt, which the lower limit then refuses.
    const int seconds = value.value(key).toInt();
    if (seconds < 1 || seconds > 30)
        return invalidValue(key);
    return QString();
}

QString CloudValidator::validate(const QVariantMap &value)
{
    // A wrong number of keys answers "invalid"; after that the answer is the bare name of the
    // first key that fails.
    if (value.size() != 3)
        return QStringLiteral("invalid");
    const QString files = QStringLiteral("cloud_quarantine_files");
    if (!isConvertible<bool>(value, files))
        return files;
    for (const QString &key : { QStringLiteral("cloud_quarantine_send_freq"), QStringLiteral("cloud_query_freq") }) {
        if (!isConvertible<unsigned int>(value, key))
            return key;
    }
    return QString();
}

// Other keys beside "reporting" are ignored.
QString DiagnosticsDataValidator::validate(const QVariantMap &value)
{
    return isConvertible<bool>(value, QStringLiteral("reporting")) ? QString() : QStringLiteral("INVALID_PARAMETERS");
}

QString StatisticDataValidator::validate(const QVariantMap &value)
{
    const QString reporting = QStringLiteral("reporting");
    if (!isConvertible<bool>(value, reporting))
        return missingKey(reporting);
    const QString time = QStringLiteral("time");
    if (!isConvertible<QString>(value, time))
        return missingKey(time);
    // "7:05" and "23:59" are times of day, "24:00" is not.
    if (!QTime::fromString(value.value(time).toString(), QStringLiteral("H:mm")).isValid())
        return invalidValue(time);
    const QString info = QStringLiteral("report_info_enable");
    if (!value.contains(info))
        return missingKey(info);
    if (!isConvertible<QVariantMap>(value, info))
        return invalidValue(info);
    // An error below names the part itself, not report_info_enable, which holds it.
    const QVariantMap parts = value.value(info).toMap();
    for (const QString &part : { QStringLiteral("files_scanned_info"), QStringLiteral("cdr_info"),
             QStringLiteral("dlp_info"), QStringLiteral("vul_info"), QStringLiteral("node_info") }) {
        if (!isConvertible<bool>(parts, part))
            return invalidValue(part);
    }
    return QString();
}

QString PasswordValidator::validate(const QVariantMap &value)
{
    // Keys other than these three are let through, and an empty object is valid. canConvert looks
    // at the type of a value, not at its content.
    for (auto it = value.constBegin(); it != value.constEnd(); ++it) {
        bool valid = true;
        if (it.key() == QLatin1String("password_history_range") || it.key() == QLatin1String("minimum_password_length"))
            valid = it->canConvert<unsigned int>();
        else if (it.key() == QLatin1String("password_complexity"))
            valid = it->canConvert<bool>();
        if (!valid)
            return invalidValue(it.key());
    }
    return QString();
}

} // namespace vek::rest
