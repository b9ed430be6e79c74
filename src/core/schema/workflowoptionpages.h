#pragma once

#include <QLatin1String>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace vek::core {

// Module keys of the workflow option pages.
namespace WorkflowModule {
constexpr QLatin1String Archive("archive");
constexpr QLatin1String Compression("compression");
constexpr QLatin1String FiletypeAnalysis("filetype_analysis");
constexpr QLatin1String Scan("scan");
constexpr QLatin1String Vulnerability("vul");
constexpr QLatin1String SvPublic("svpublic");
constexpr QLatin1String Blacklist("blacklist");
constexpr QLatin1String Whitelist("whitelist");
constexpr QLatin1String Ds("ds");
constexpr QLatin1String General("general");
constexpr QLatin1String ProcessInfo("process_info");
constexpr QLatin1String ExternalScanner("external_scanner");
constexpr QLatin1String ExternalAction("external_action");
} // namespace WorkflowModule

struct WorkflowOptionField
{
    QString key;
    QVariantMap attributes;
};

struct WorkflowOptionGroup
{
    QString title;
    QVariantMap attributes;
    QList<WorkflowOptionField> fields;
};

// The layout of each module's option page: its groups in order, each with its fields in order.
const QMap<QString, QList<WorkflowOptionGroup>> &WorkflowOptionPages();

// {"is_field": true}
const QVariantMap &WorkflowOptionFieldMarker();
// {"style": "ignore_checkbox"}
const QVariantMap &WorkflowOptionIgnoreCheckboxStyle();
// "archive", "scan", "vul", "svpublic", "ds"
const QStringList &WorkflowOptionModuleKeys();

} // namespace vek::core
