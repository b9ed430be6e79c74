/*
 * Holds the text of DocumentWriter against the compact JSON that Qt makes of the same data,
 * character for character. One writer is used for several texts in a row, so that whatever it
 * keeps from one call is at work in the next. The first tests pass whole documents to
 * writeDocument. The StoredText fixture passes a Config to writeStored and compares the text, and
 * the records logged under 4481, with those of the engine's export. It also checks the common
 * start and end that TextChanges finds between one text and the next.
 */
#include "common/schemaconfig/config.h"
#include "common/schemaconfig/documentwriter.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/textchanges.h"
#include "loadingtestutil.h"
#include "logprobe.h"
#include "testschema.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

namespace {

using vek::schemaconfig::Config;
using vek::schemaconfig::CrudList;
using vek::schemaconfig::DocumentWriter;
using vek::schemaconfig::SchemaConfig;
using vek::schemaconfig::TextChanges;
using vek::test::goldenDocument;
using vek::test::mapFromJson;

QByteArray qtText(const QVariantMap &document)
{
    return QJsonDocument(QJsonObject::fromVariantMap(document)).toJson(QJsonDocument::Compact);
}

// Each toMap() gives a copy, so every changed level has to be inserted back into the one above it:
// items into the member, the member into the config, the config into the document. A level that is
// absent starts as an empty map.
QVariantMap withRules(QVariantMap document, const QVariantList &rules)
{
    QVariantMap config = document.value("config").toMap();
    QVariantMap member = config.value("policy.rule.rule").toMap();
    member.insert("items", rules);
    config.insert("policy.rule.rule", member);
    document.insert("config", config);
    return document;
}

TEST(DocumentWriter, WritesWhatQtWrites)
{
    DocumentWriter writer;
    // Values at the edges of the conversion: the largest quint64 does not fit a signed 64-bit
    // integer, and 2 to the power of 62 fits but lies beyond 2 to the power of 53, up to which a
    // double holds every integer. An invalid QVariant becomes null. Two items share id 3 with
    // different content, so the id alone does not tell them apart.
    const QVariantMap odd = withRules(goldenDocument("stored-v13.json"),
        { mapFromJson(R"({"id": 3, "active": true, "name": "Règle \"trois\" \\ \n", "nothing": null,
                          "nested": {"list": [1.5, -0.1, 1e300, [], {}], "empty": ""}})"),
            QVariantMap { { "id", std::numeric_limits<quint64>::max() }, { "big", qint64(1) << 62 },
                { "invalid", QVariant() }, { "when", QVariant::fromValue<quint64>(42) } },
            QVariantMap(), QStringLiteral("not an item"), QVariantMap { { "id", 3 }, { "name", "same id again" } } });
    for (const QVariantMap &document : { goldenDocument("stored-v13.json"), goldenDocument("upgraded-v13.json"),
             goldenDocument("default.json"), odd, QVariantMap() }) {
        EXPECT_EQ(writer.writeDocument(document), qtText(document));
    }
}

TEST(DocumentWriter, ChangedItemsAreWrittenAnew)
{
    DocumentWriter writer;
    QVariantMap document = goldenDocument("stored-v13.json");
    // This first call gives the writer something to keep; without it the later calls would have no
    // earlier items to mix up with the changed ones.
    ASSERT_EQ(writer.writeDocument(document), qtText(document));

    // The same items, one of them changed: the copy no longer shares the kept item's data.
    QVariantList rules = document.value("config").toMap().value("policy.rule.rule").toMap().value("items").toList();
    QVariantMap rule = rules[0].toMap();
    rule.insert("name", "Changed");
    rules[0] = rule;
    document = withRules(document, rules);
    EXPECT_EQ(writer.writeDocument(document), qtText(document));

    // Another item under a kept id.
    rules[0] = QVariantMap { { "id", 3 }, { "name", "Replaced" } };
    document = withRules(document, rules);
    EXPECT_EQ(writer.writeDocument(document), qtText(document));
}

// The stored text written from what the writer keeps against the text of the whole export, over a run
// of changes: each text, and the records of order ids without an item, are those of a full rebuild.
class StoredText : public ::testing::Test
{
protected:
    // The time differs for each id, rule 1 having 1700000000001, and modify() leaves it alone. A
    // changed rule thus keeps both id and time, and neither shows that it changed.
    static QVariantMap rule(quint64 id, const QString &name)
    {
        return QVariantMap { { "id", id }, { "active", true }, { "mutable", true }, { "name", name },
            { "workflow_id", 1 }, { "last_modified", qint64(1700000000000) + qint64(id) },
            { "option_values",
                QVariantMap { { "level", int(id % 7) },
                    { "nested", QVariantList { 1, QVariantMap { { "deep", QVariantList { "a", id } } } } } } } };
    }
    static QVariantMap workflow(quint64 id)
    {
        return QVariantMap { { "id", id }, { "active", true }, { "mutable", id > 1 },
            { "name", QStringLiteral("Workflow %1").arg(id) }, { "definition", vek::test::validWorkflowDefinition() },
            { "last_modified", qint64(1700000000000) } };
    }
    static CrudList &rules(Config &config) { return config.crudlists["rule"]; }
    static CrudList &workflows(Config &config) { return config.crudlists["workflow"]; }
    // Gives the first position with this id, or -1. An entry that is not a map reads as id 0,
    // which no item here uses.
    static qsizetype positionOf(const CrudList &list, quint64 id)
    {
        for (qsizetype i = 0; i < list.items.size(); ++i) {
            if (list.items.at(i).toMap().value("id").toULongLong() == id)
                return i;
        }
        return -1;
    }
    // The id must be in the list, since -1 is no valid position. The map is held by value in the
    // list, so it is taken out, changed and put back.
    static void modify(CrudList &list, quint64 id, const QString &key, const QVariant &value)
    {
        QVariantMap item = list.items.at(positionOf(list, id)).toMap();
        item.insert(key, value);
        list.items[positionOf(list, id)] = item;
    }
    // The item stays in the list as inactive and only its id leaves the order, which lets a later
    // row put the id of a deleted item back into the order.
    static void remove(CrudList &list, quint64 id)
    {
        modify(list, id, "active", false);
        list.order.removeAll(id);
    }
    // The target position counts in the order without the id. With 28 ids, moving to 27 puts the
    // id at the end, as 27 others are left by then.
    static void move(CrudList &list, quint64 id, qsizetype to)
    {
        list.order.removeAll(id);
        list.order.insert(to, id);
    }

    void SetUp() override
    {
        config = *engine.config();
        for (quint64 id = 1; id <= 30; ++id) {
            rules(config).items << rule(id, QStringLiteral("Rule %1").arg(id));
            rules(config).order << id;
        }
        // Workflows get no order ids, unlike the rules.
        for (quint64 id = 1; id <= 5; ++id)
            workflows(config).items << workflow(id);
        config.crudpages["general"].values = QVariantMap { { "level", 2 } };
    }

    // The full rebuild: the export as Qt writes it, and the order ids it logs as missing.
    std::pair<QString, QStringList> rebuilt(const Config &source)
    {
        // The log keeps growing, so the count taken before the export separates its records from
        // earlier ones.
        const qsizetype before = log.logged(4481).size();
        const QString text = QString::fromUtf8(
            QJsonDocument(QJsonObject::fromVariantMap(engine.exportConfiguration(&source, 1)))
                .toJson(QJsonDocument::Compact));
        return { text, missingSince(before) };
    }
    QStringList missingSince(qsizetype before)
    {
        QStringList ids;
        for (const auto &record : log.logged(4481).mid(before))
            ids << vek::test::LogProbe::field(record, "id");
        return ids;
    }

    // Declared before the engine, so it exists while the engine is constructed and destroyed.
    vek::test::LogProbe log;
    SchemaConfig engine { vek::test::policySchema(), {}, nullptr };
    Config config;
};

TEST_F(StoredText, EveryChangeWritesWhatAFullRebuildWrites)
{
    // The rows run in this order on one state, each on top of all changes before it. They can't be
    // moved freely: "delete_last" needs the rule 31 of "add", and "order_repaired" undoes the
    // three rows before it.
    const struct
    {
        const char *name;
        std::function<void(Config &)> change;
    } rows[] = {
        { "nothing", [](Config &) {} },
        { "modify_first", [](Config &c) { modify(rules(c), 1, "name", "First, renamed"); } },
        { "modify_middle", [](Config &c) { modify(rules(c), 15, "name", "Middle"); } },
        { "modify_last", [](Config &c) { modify(rules(c), 30, "name", "Last"); } },
        { "modify_same_size", [](Config &c) { modify(rules(c), 16, "name", "Rule 61"); } },
        { "modify_grows", [](Config &c) { modify(rules(c), 17, "description", QString(3000, u'd')); } },
        { "modify_shrinks", [](Config &c) { modify(rules(c), 17, "description", "d"); } },
        { "modify_nested_list",
            [](Config &c) {
                // The change lies deep inside the item, in a list in a map in a list. The whole
                // option_values map is replaced, so "level" goes too.
                modify(rules(c), 18, "option_values",
                    QVariantMap { { "nested", QVariantList { QVariantMap { { "deep", QVariantList { "changed" } } } } } });
            } },
        { "modify_two_far_apart",
            [](Config &c) {
                // Rules near both ends of the list change at once, so the differing part of the
                // text spans nearly all the rules.
                modify(rules(c), 2, "name", "Two");
                modify(rules(c), 29, "name", "Twenty-nine");
            } },
        { "add",
            [](Config &c) {
                rules(c).items << rule(31, "New");
                rules(c).order << 31;
            } },
        { "delete_first", [](Config &c) { remove(rules(c), 1); } },
        { "delete_middle", [](Config &c) { remove(rules(c), 14); } },
        { "delete_last", [](Config &c) { remove(rules(c), 31); } },
        { "move_first_to_last", [](Config &c) { move(rules(c), 2, rules(c).order.size() - 1); } },
        { "move_last_to_first", [](Config &c) { move(rules(c), 2, 0); } },
        { "move_middle_by_one", [](Config &c) { move(rules(c), 10, rules(c).order.indexOf(10) + 1); } },
        { "modify_and_move", [](Config &c) {
             modify(rules(c), 20, "name", "Moved");
             // The order begins 2, 3, 4, 5 here, so rule 20 lands between 4 and 5.
             move(rules(c), 20, 3);
         } },
        { "order_id_without_item", [](Config &c) { rules(c).order << 999; } },
        { "order_id_of_a_deleted_item", [](Config &c) { rules(c).order.insert(5, 14); } },
        { "order_id_twice", [](Config &c) { rules(c).order << 3; } },
        { "order_repaired", [](Config &c) {
             rules(c).order.removeAll(999);
             rules(c).order.removeAll(14);
             // The second 3 was appended last, so it is the one dropped; removeAll(3) would take
             // the first one as well.
             rules(c).order.removeLast();
         } },
        { "two_items_with_one_id", [](Config &c) { rules(c).items.insert(0, rule(5, "Same id")); } },
        { "item_left_out_of_the_list", [](Config &c) { rules(c).items.removeAt(0); } },
        { "workflow_modified", [](Config &c) { modify(workflows(c), 3, "name", "Workflow three"); } },
        { "workflow_deleted", [](Config &c) { modify(workflows(c), 4, "active", false); } },
        { "workflow_added", [](Config &c) { workflows(c).items << workflow(6); } },
        { "workflow_not_a_map", [](Config &c) { workflows(c).items.insert(2, QStringLiteral("not an item")); } },
        { "workflow_without_time", [](Config &c) {
             QVariantMap item = workflows(c).items.at(0).toMap();
             item.remove("last_modified");
             workflows(c).items[0] = item;
         } },
        { "page_values", [](Config &c) { c.crudpages["general"].values.insert("level", 4); } },
        { "serial", [](Config &c) { c.serial = 7; } },
        { "every_item_replaced_by_an_equal_one", [](Config &c) {
             QVariantList copies;
             // The way through JSON gives maps that share no data with the old ones and whose ids
             // are no longer quint64, though they stand for the same content.
             for (const QVariant &item : std::as_const(rules(c).items))
                 copies << QVariant(QJsonObject::fromVariantMap(item.toMap()).toVariantMap());
             rules(c).items = copies;
         } },
        { "emptied", [](Config &c) {
             rules(c).items.clear();
             rules(c).order.clear();
         } },
        { "filled_again", [](Config &c) {
             for (quint64 id = 40; id <= 45; ++id) {
                 rules(c).items << rule(id, "Again");
                 rules(c).order << id;
             }
         } },
    };
    DocumentWriter writer;
    QString previous;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The copy shares the data of the items that the row leaves alone with the state before
        // it.
        Config working = config;
        row.change(working);
        const auto [text, missing] = rebuilt(working);
        // Counted after the rebuild, which logs its own records, so that only those of writeStored
        // are compared.
        const qsizetype before = log.logged(4481).size();
        const QString written = writer.writeStored(working);
        EXPECT_EQ(written, text);
        EXPECT_EQ(missingSince(before), missing);

        // What the storage is told of the change: the common start and end of the two texts.
        qsizetype start = -1;
        qsizetype end = -1;
        // Only the first row has no previous text, and there find must answer false; in each later
        // row it must know both texts.
        ASSERT_EQ(TextChanges::find(previous, written, &start, &end), !previous.isEmpty());
        if (!previous.isEmpty()) {
            const qsizetype shorter = std::min(previous.size(), written.size());
            qsizetype commonStart = 0;
            while (commonStart < shorter && previous[commonStart] == written[commonStart])
                ++commonStart;
            qsizetype commonEnd = 0;
            // The end is counted only in what the common start leaves over, so no character counts
            // twice. For "aa" and "aaa" the start is 2 and the end 0.
            while (commonEnd < shorter - commonStart
                && previous[previous.size() - 1 - commonEnd] == written[written.size() - 1 - commonEnd])
                ++commonEnd;
            EXPECT_EQ(start, commonStart);
            EXPECT_EQ(end, commonEnd);
        }
        // This text has the same characters but was built apart from the writer, so equal content
        // must not be enough for find.
        EXPECT_FALSE(TextChanges::find(text, written, &start, &end)) << "only the very texts";
        // The assignment shares the string's data, so the next row hands find this very text and
        // not a rebuilt one.
        previous = written;
        config = working;
    }
}

TEST_F(StoredText, StampedListsAreKnownAsSuch)
{
    DocumentWriter writer;
    // Asked before anything is written, so the answer cannot depend on an earlier writeStored.
    EXPECT_TRUE(writer.allStamped(rules(config)));
    writer.writeStored(config);
    modify(rules(config), 3, "name", "Still stamped");
    EXPECT_TRUE(writer.allStamped(rules(config)));
    // Position 4 holds rule 5. One item without its time is enough to turn the answer for the
    // whole list.
    QVariantMap item = rules(config).items.at(4).toMap();
    item.remove("last_modified");
    rules(config).items[4] = item;
    EXPECT_FALSE(writer.allStamped(rules(config)));
    // A stamped item under the same id turns the answer back, so the earlier no must not stick to
    // the id or the list.
    rules(config).items[4] = rule(5, "Stamped again");
    EXPECT_TRUE(writer.allStamped(rules(config)));
    // An entry that is not a map has no time, so it counts as not stamped.
    workflows(config).items << QStringLiteral("not an item");
    EXPECT_FALSE(writer.allStamped(workflows(config)));
}

} // namespace
