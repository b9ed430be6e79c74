// One status change of the engine status table with 30 engines, a file-type catalogue of 40 groups of 500
// types (about 1 MB of JSON) and content-disarm and data-loss-prevention pages of 20 fields each:
//   BM_SetEngineStatus  one setEngineStatus of an anti-malware engine, its regeneration pass included,
//                       with the real rules feature attached
//   BM_Floor            what any pass must do at least: each distinct JSON text of the table parsed once
//                       with QJsonDocument, plus the two engine preference checks of the pages
#include "common/base/commonfunctions.h"
#include "common/rest/rulefeature.h"
#include "core/engine/corestatusmanager.h"

#include <QJsonDocument>

#include <benchmark/benchmark.h>

namespace {

using vek::core::CoreStatusManager;

constexpr int Groups = 40;
constexpr int TypesPerGroup = 500;
constexpr int PageFields = 20;
constexpr int AntiMalwareEngines = 25;

QString typeId(int group, int type)
{
    return QStringLiteral("T%1%2").arg(group, 2, 10, QLatin1Char('0')).arg(type, 3, 10, QLatin1Char('0'));
}

// Group "A" holds the archives and the last group is "Other files", as the file-type engine sends them.
QString catalogue()
{
    QVariantMap groups;
    for (int g = 0; g < Groups; ++g) {
        QVariantList types;
        for (int t = 0; t < TypesPerGroup; ++t) {
            const QString id = typeId(g, t);
            types.append(QVariantMap {
                { "id", id }, { "description", QStringLiteral("Type %1").arg(id) }, { "extensions", id.toLower() } });
        }
        const QString key = g == 0 ? QStringLiteral("A") : g == Groups - 1 ? QStringLiteral("O") : typeId(g, 0);
        const QString name = g == 0 ? QStringLiteral("Archives")
            : g == Groups - 1       ? QStringLiteral("Other files")
                                    : QStringLiteral("Group %1").arg(g);
        groups.insert(key, QVariantMap { { "description", name }, { "types", types } });
    }
    return vek::variantMapToJson(groups);
}

QStringList lowerIds(int group, int count)
{
    QStringList ids;
    for (int t = 0; t < count; ++t)
        ids.append(typeId(group, t).toLower());
    return ids;
}

// A page of boolean, number and text options with a default for every one of them.
void page(const char *prefix, QVariantList *fields, QVariantMap *defaults)
{
    for (int i = 0; i < PageFields; ++i) {
        const QString id = QStringLiteral("%1_%2").arg(QLatin1String(prefix)).arg(i);
        const int kind = i % 3;
        QVariantMap field { { "id", id }, { "display_name", QStringLiteral("Option %1").arg(i) } };
        if (kind == 0) {
            field.insert("type", "bool");
            defaults->insert(id, true);
        } else if (kind == 1) {
            field.insert("type", "number");
            field.insert("min", 0);
            field.insert("max", 100);
            defaults->insert(id, i);
        } else {
            field.insert("type", "string");
            defaults->insert(id, QStringLiteral("value %1").arg(i));
        }
        fields->append(field);
    }
}

struct Table
{
    QVariantMap statuses; // engine id -> status map
    QStringList texts; // every distinct JSON text of the table
    QString dsFields, dsDefaults, dlpFields, dlpDefaults;
};

QVariantMap engine(unsigned type, const QString &features, const QString &schema = {}, const QString &defaults = {},
    const QVariantList &encrypted = {})
{
    return { { "engine_type", type }, { "active", true }, { "engine_version", "1.0" }, { "database_version", "1" },
        { "engine_features", features }, { "pref_schema", schema }, { "pref_default", defaults },
        { "encrypted_supported_types", encrypted } };
}

Table table()
{
    Table t;
    const QString types = catalogue();
    QVariantList encrypted;
    for (const QString &id : lowerIds(0, 10) + lowerIds(1, 10))
        encrypted.append(id);
    const QString compression = vek::variantMapToJson({ { "compression_support",
        QVariantMap { { "from", lowerIds(0, 200) }, { "to", QStringList { "7z", "zip" } } } } });
    QVariantMap conversions { { "htm/html", QStringList { "pdf" } } };
    for (int g = 1; g < 5; ++g) {
        for (const QString &id : lowerIds(g, 50))
            conversions.insert(id, QStringList { "pdf", "txt" });
    }
    const QString dsFeatures = vek::variantMapToJson(conversions);

    QVariantList dsFields, dlpFields;
    QVariantMap dsDefaults, dlpDefaults;
    page("ds", &dsFields, &dsDefaults);
    page("dlp", &dlpFields, &dlpDefaults);
    t.dsFields = vek::variantListToJson(dsFields);
    t.dsDefaults = vek::variantMapToJson(dsDefaults);
    t.dlpFields = vek::variantListToJson(dlpFields);
    t.dlpDefaults = vek::variantMapToJson(dlpDefaults);
    const QString dsSchema = vek::variantMapToJson({ { "schema", dsFields } });
    const QString dlpSchema = vek::variantMapToJson({ { "schema", dlpFields } });
    const QString dlpFeatures = vek::variantMapToJson({ { "metadata_removal", QStringList { "T01000" } } });

    t.statuses.insert("filetype_1_linux", engine(2, types));
    t.statuses.insert("archive_1_linux", engine(11, compression, {}, {}, encrypted));
    t.statuses.insert("disarm_1_linux", engine(4, dsFeatures, dsSchema, t.dsDefaults));
    t.statuses.insert("dlp_1_linux", engine(7, dlpFeatures, dlpSchema, t.dlpDefaults));
    t.statuses.insert("vulnerability_1_linux", engine(5, {}));
    for (int i = 0; i < AntiMalwareEngines; ++i)
        t.statuses.insert(QStringLiteral("av%1_1_linux").arg(i), engine(1, {}));
    t.texts
        = QStringList { types, compression, dsFeatures, dsSchema, t.dsDefaults, dlpFeatures, dlpSchema, t.dlpDefaults };
    return t;
}

const Table &theTable()
{
    static const Table t = table();
    return t;
}

void BM_SetEngineStatus(benchmark::State &state)
{
    const Table &t = theTable();
    vek::rest::RuleFeature rules(nullptr, nullptr);
    CoreStatusManager manager;
    manager.setRuleFeature(&rules);
    manager.setEngineStatus(QString(), t.statuses);
    // Without this every page is withdrawn and the figure measures far less than a real pass.
    if (!manager.dsPreferences().enabled || manager.dlpPreferences().fields.isEmpty()
        || manager.compressionPageFields().size() < 2) {
        state.SkipWithError("the generated table does not enable every page");
        return;
    }
    const QString id = QStringLiteral("av0_1_linux");
    QVariantMap status = t.statuses.value(id).toMap();
    int version = 0;
    for (auto _ : state) {
        status.insert("database_version", QString::number(++version));
        manager.setEngineStatus(id, { { id, status } });
    }
    state.counters["catalogue_KB"] = double(t.texts.first().toUtf8().size()) / 1024;
}
BENCHMARK(BM_SetEngineStatus)->Unit(benchmark::kMillisecond);

void BM_Floor(benchmark::State &state)
{
    const Table &t = theTable();
    QList<QByteArray> texts;
    for (const QString &text : t.texts)
        texts.append(text.toUtf8());
    for (auto _ : state) {
        for (const QByteArray &text : texts) {
            QJsonDocument document = QJsonDocument::fromJson(text);
            benchmark::DoNotOptimize(document);
        }
        benchmark::DoNotOptimize(CoreStatusManager::validateEnginePreferences(
            t.dsFields, t.dsDefaults, QStringLiteral("ds"), QStringLiteral("Quindle CDR")));
        benchmark::DoNotOptimize(CoreStatusManager::validateEnginePreferences(
            t.dlpFields, t.dlpDefaults, QStringLiteral("dlp"), QStringLiteral("Varnet DLP")));
    }
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
