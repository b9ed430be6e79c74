/*
 * Loads lists of engines into a CoreStatusManager and checks what it derives from them:
 * AV_COMPRESSION_CONFIG and FG_CONFIG, which it publishes to a RuleFeature, and the two lists of
 * encryption fields, which are read from the manager itself. Further tests check that a status
 * change rebuilds these results, that the parsed file-type catalogue is kept while its text stays
 * the same, and how group names are ordered. The manager works on a pointer to the RuleFeature, so
 * each test declares the feature first and it is destroyed last.
 */
#include "enginepass.h"

#include "support/corestatusmanagertestaccess.h"

namespace {

using vek::core::CoreStatusManager;

using vek::test::Engine;
using vek::test::published;

QString fixture(const char *name)
{
    return vek::test::engineFixture(name);
}

QJsonArray json(const char *text)
{
    return vek::test::jsonArray(text);
}

// Expected for either field list when no supported type falls into its group. The document list
// gets this same text, archive wording included.
const char *const Unavailable = R"j([{"type": "statictext", "id": "unavailabletext_archive",
    "display_name": "No active Archive Compression engine which supports encryption found"}])j";

// FG_CONFIG as built from catalogue.json. Each group starts with "ALL", and type ids keep the
// catalogue's own capitals. The order is by name with "Other files" last; by id, O would come
// before Z and the last two groups would swap.
const char *const AllGroups = R"j([
    {"name": "Archives", "id": "A", "FG_TYPE_IDS": ["ALL", "ZIP", "rar", "gz"]},
    {"name": "Documents", "id": "D", "FG_TYPE_IDS": ["ALL", "DOCX", "pdf", "HTML"]},
    {"name": "Images", "id": "Z", "FG_TYPE_IDS": ["ALL", "png"]},
    {"name": "Other files", "id": "O", "FG_TYPE_IDS": ["ALL", "bin"]}])j";

// A catalogue with no archive group. Its only type has empty extensions, so a conversion shows the
// bare description "PDF" with no brackets after it.
const char *const DocumentsOnly = R"j({"D": {"description": "Documents", "types": [
    {"id": "pdf", "description": "PDF", "extensions": ""}]}})j";

struct Row
{
    const char *name;
    // Where a row has two engines of one type, their order in the list and the order of their
    // names agree (ft_1 before ft_2, cmp_a before cmp_b).
    QList<Engine> engines;
    const char *compression;
    const char *fileGroups;
    const char *archiveFields; // compressionPageFields
    const char *documentFields; // archivePageFields
};

TEST(FileTypeConfig, PassPublishesConversionsGroupsAndEncryptionFields)
{
    const QString catalogue = fixture("catalogue.json");
    const QString pairs = fixture("compression_pairs.json");
    // Keyed by source type, with a list of targets for each. Its conversions all land in one entry
    // that carries the archive group's name and id, so "pdf" is listed under Archives although the
    // catalogue has it in Documents.
    const QString map = fixture("compression_map.json");
    // Supported types match whatever their capitals. "ZIP" gives the lower-case field id
    // "support_zip", while the brackets in a field's display name keep the capitals, as in "ZIP
    // archive (ZIP)"; a conversion writes "(zip)" there.
    const QVariantList zipAndDocx { "ZIP", "docx" };
    // Engines read as name, type, active flag, features text and supported types; type 2 is the
    // file-type engine and 11 the compression engine. Inactive engines count here too. In the row
    // with ft_1 and ft_2, the groups come from ft_1, but conversions are looked up in ft_2, which
    // knows only pdf. The pairs start from zip and rar, so one entry with an empty conversion list
    // is left, and it has no group or id because ft_2 has no archive group. Without any usable
    // compression data the result is "[]" instead.
    const Row rows[] = {
        { "no engines", {}, "[]", "[]", Unavailable, Unavailable },
        { "file-type engine only", { { "ft", 2, true, catalogue, {} } }, "[]", AllGroups, Unavailable, Unavailable },
        { "compression engine only", { { "cmp", 11, true, pairs, zipAndDocx } }, "[]", "[]", Unavailable, Unavailable },
        { "pairs of lists", { { "ft", 2, true, catalogue, {} }, { "cmp", 11, true, pairs, {} } },
            R"j([{"group": "Archives", "id": "A", "conversions": [
                {"from": "zip", "to": ["7z"], "display_name": "ZIP archive (zip)"},
                {"from": "rar", "to": ["7z"], "display_name": "RAR archive (rar)"}]}])j",
            AllGroups, Unavailable, Unavailable },
        { "direct map: capitals in a key do not match, other groups count, bare description",
            { { "ft", 2, true, catalogue, {} }, { "cmp", 11, false, map, {} } },
            R"j([{"group": "Archives", "id": "A", "conversions": [
                {"from": "rar", "to": ["zip", "7z"], "display_name": "RAR archive (rar)"},
                {"from": "pdf", "to": ["zip"], "display_name": "PDF"}]
}])j",
            AllGroups, Unavailable, Unavailable },
        { "features without compression support",
            { { "ft", 2, true, catalogue, {} }, { "cmp", 11, true, R"j({"other": 1})j", {} } }, "[]", AllGroups,
            Unavailable, Unavailable },
        { "catalogue without the archive group", { { "ft", 2, true, DocumentsOnly, {} }, { "cmp", 11, true, map, {} } },
            R"j([{"conversions": [{"from": "pdf", "to": ["zip"], "display_name": "PDF"}]}])j",
            R"j([{"name": "Documents", "id": "D", "FG_TYPE_IDS": ["ALL", "pdf"]}])j", Unavailable, Unavailable },
        { "first file-type engine groups, last one converts",
            { { "ft_1", 2, true, catalogue, {} }, { "ft_2", 2, false, DocumentsOnly, {} },
                { "cmp", 11, true, pairs, {} } },
            R"j([{"conversions": []}])j", AllGroups, Unavailable, Unavailable },
        { "last compression engine decides",
            { { "ft", 2, true, catalogue, {} }, { "cmp_a", 11, true, map, { "rar" } },
                { "cmp_b", 11, false, pairs, zipAndDocx } },
            R"j([{"group": "Archives", "id": "A", "conversions": [
                {"from": "zip", "to": ["7z"], "display_name": "ZIP archive (zip)"},
                {"from": "rar", "to": ["7z"], "display_name": "RAR archive (rar)"}]
}])j",
            AllGroups,
            R"j([{"type": "statictext", "id": "archive_group"},
                {"type": "bool", "id": "support_zip", "display_name": "ZIP archive (ZIP)"
}])j",
            R"j([{"type": "statictext", "id": "document_group"},
                {"type": "bool", "id": "support_docx", "display_name": "Word document (docx)"
}])j" },
        { "encryption fields follow the supported list, repeats included",
            { { "ft", 2, true, catalogue, {} }, { "cmp", 11, true, "", { "pdf", "DOCX", "pdf" } } }, "[]", AllGroups,
            Unavailable,
            R"j([{"type": "statictext", "id": "document_group"},
                {"type": "bool", "id": "support_pdf", "display_name": "PDF ()"},
                {"type": "bool", "id": "support_docx", "display_name": "Word document (docx)"},
                {"type": "bool", "id": "support_pdf", "display_name": "PDF ()"}])j" },
        { "lower-case archive group, names sorted with Other last",
            { { "ft", 2, true, R"j({"a": {"description": "archives", "types": [{"id": "zip", "description": "Z"}]},
                    "b": {"description": "Other files"}, "c": {"description": "Documents"},
                    "d": {"description": "Archives"}})j",
                  {} },
                { "cmp", 11, true, "", { "zip" } } },
            "[]",
            R"j([{"name": "Archives", "id": "d", "FG_TYPE_IDS": ["ALL"]},
                {"name": "Documents", "id": "c", "FG_TYPE_IDS": ["ALL"]},
                {"name": "archives", "id": "a", "FG_TYPE_IDS": ["ALL", "zip"]},
                {"name": "Other files", "id": "b", "FG_TYPE_IDS": ["ALL"]}])j",
            R"j([{"type": "statictext", "id": "archive_group"},
                {"type": "bool", "id": "support_zip", "display_name": "Z ()"}])j",
            Unavailable },
        { "ids beyond ASCII lower as text does",
            { { "ft", 2, true, R"j({"A": {"description": "Archives", "types": [
                    {"id": "ÄRJ", "description": "Ä archive", "extensions": "ÄRJ"},
                    {"id": "Zip2", "description": "Z", "extensions": ""}]}})j",
                  {} },
                { "cmp", 11, true, R"j({"compression_support": {"from": ["ärj", "zip2"], "to": ["7z"]}})j",
                    { "ÄRJ" } } },
            R"j([{"group": "Archives", "id": "A", "conversions": [
                {"from": "ärj", "to": ["7z"], "display_name": "Ä archive (ärj)"},
                {"from": "zip2", "to": ["7z"], "display_name": "Z"}]}])j",
            R"j([{"name": "Archives", "id": "A", "FG_TYPE_IDS": ["ALL", "ÄRJ", "Zip2"]}])j",
            R"j([{"type": "statictext", "id": "archive_group"},
                {"type": "bool", "id": "support_ärj", "display_name": "Ä archive (ÄRJ)"}])j",
            Unavailable },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vek::rest::RuleFeature rules(nullptr, nullptr);
        CoreStatusManager manager;
        // Has to come before the engines are loaded: a pass without a rules feature computes its
        // results but publishes nothing.
        manager.setRuleFeature(&rules);
        vek::test::loadEngines(manager, row.engines);
        EXPECT_EQ(published(rules, "AV_COMPRESSION_CONFIG"), json(row.compression));
        EXPECT_EQ(published(rules, "FG_CONFIG"), json(row.fileGroups));
        // Comparing as JSON ignores the order of keys within an object, but not the order of the
        // fields in the list.
        EXPECT_EQ(QJsonArray::fromVariantList(manager.compressionPageFields()), json(row.archiveFields));
        EXPECT_EQ(QJsonArray::fromVariantList(manager.archivePageFields()), json(row.documentFields));
    }
}

TEST(FileTypeConfig, EveryChangeRebuildsAndWithoutRulesFeatureOnlyComputes)
{
    vek::rest::RuleFeature rules(nullptr, nullptr);
    // A marker value. If it is still there after the first two status changes, those passes wrote
    // nothing to this feature.
    rules.setEngineConfigData("FG_CONFIG", QVariantList { "left from before" });
    CoreStatusManager manager;
    // The compression engine arrives before any catalogue, so its "pdf" can become a field only in
    // the pass that the file-type engine starts afterwards.
    manager.setEngineStatus("cmp",
        { { "cmp", QVariantMap { { "engine_type", 11 }, { "encrypted_supported_types", QVariantList { "pdf" } } } } });
    manager.setEngineStatus(
        "ft", { { "ft", QVariantMap { { "engine_type", 2 }, { "engine_features", fixture("catalogue.json") } } } });
    EXPECT_EQ(published(rules, "FG_CONFIG"), json(R"j(["left from before"])j"));
    // Two entries are the document_group heading and the box for pdf; the "unavailable" list would
    // have just one.
    EXPECT_EQ(manager.archivePageFields().size(), 2);

    manager.setRuleFeature(&rules);
    manager.removeEngineStatus("absent"); // nothing removed, still a full pass
    EXPECT_EQ(published(rules, "FG_CONFIG"), json(AllGroups));
    manager.removeEngineStatus("cmp");
    // With the compression engine gone nothing supports encryption, so the list falls back to the
    // single text.
    EXPECT_EQ(QJsonArray::fromVariantList(manager.archivePageFields()), json(Unavailable));
}

// The parsed catalogue is kept across passes: a pass reads it again only when its text changed.
TEST(FileTypeConfig, NextPassRereadsTheCatalogueOnlyWhenItsTextChanged)
{
    using vek::core::CoreStatusManagerTestAccess;
    const QString catalogue = fixture("catalogue.json");
    // As long as the fixture, so only the text itself tells them apart.
    const QString renamed = QString(catalogue).replace("Images", "Imagez");
    // Guards the test itself: if the fixture had no "Images" to replace, both texts would be equal
    // and the checks below would prove nothing.
    ASSERT_NE(renamed, catalogue);
    vek::rest::RuleFeature rules(nullptr, nullptr);
    CoreStatusManager manager;
    manager.setRuleFeature(&rules);
    // Uses the same module and engine key each time, so a call replaces the catalogue text of "ft"
    // rather than adding a second file-type engine.
    const auto setCatalogue = [&manager](const QString &text) {
        manager.setEngineStatus("ft", { { "ft", QVariantMap { { "engine_type", 2 }, { "engine_features", text } } } });
    };
    // EXPECT_EQ does not leave the lambda on failure, so value(0) is used: it gives a default
    // entry where an index into an empty list would be out of range.
    const auto keptData = [&manager] {
        const auto kept = CoreStatusManagerTestAccess::keptCatalogues(manager);
        EXPECT_EQ(kept.size(), 1);
        return kept.value(0).second;
    };

    setCatalogue(catalogue);
    const vek::core::FileTypeCatalogue first = keptData();
    ASSERT_FALSE(first.isEmpty());
    // Another engine's change, then the same text again in a string of its own: nothing is read again.
    manager.setEngineStatus("av", { { "av", QVariantMap { { "engine_type", 1 } } } });
    // Building a QString from pointer and length copies the characters. A plain copy would share
    // the buffer, and the test could then not tell a comparison of text from one of addresses.
    setCatalogue(QString(catalogue.constData(), catalogue.size()));
    // Equal addresses show that this is the same data, not merely equal data: a second parse would
    // give equal entries at another address. constData() is used because it does not detach a
    // shared container.
    EXPECT_EQ(keptData().constData(), first.constData());
    EXPECT_EQ(published(rules, "FG_CONFIG"), json(AllGroups));

    // `first` is still held, so a catalogue read anew cannot take its place in memory.
    setCatalogue(renamed);
    EXPECT_NE(keptData().constData(), first.constData());
    // "Imagez" still sorts between "Documents" and "Other files", so replacing the name in the
    // expected text is enough.
    EXPECT_EQ(published(rules, "FG_CONFIG"),
        QJsonDocument::fromJson(QString(AllGroups).replace("Images", "Imagez").toUtf8()).array());
    // Going back to the first text must bring its groups back, so the renamed catalogue may not
    // outlive its own text.
    setCatalogue(catalogue);
    EXPECT_EQ(published(rules, "FG_CONFIG"), json(AllGroups));
}

TEST(FileTypeConfig, FileGroupOrder)
{
    // Names compare by character code, so "Documents" comes before "archives" (D is 68, a is 97).
    // A name starting with "Other", in capitals or not, goes after the rest, and "Other a" is not
    // less than "Other b" although the alphabet would put it first. Equal names give false, as a
    // sort needs.
    const struct
    {
        const char *left;
        const char *right;
        bool less;
    } rows[] = {
        { "Archives", "Documents", true },
        { "Documents", "Archives", false },
        { "Documents", "archives", true },
        { "Zeta", "Other files", true },
        { "Other files", "Zeta", false },
        { "Other a", "Other b", false },
        { "other", "Archives", false },
        { "Same", "Same", false },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.left) + " < " + row.right);
        EXPECT_EQ(vek::core::fileGroupLess(row.left, row.right), row.less);
    }
}

} // namespace
