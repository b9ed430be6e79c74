#include "common/schemaconfig/crudlist.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vek::schemaconfig::CrudList;

QVariantMap item(quint64 id, bool active, const QString &tag)
{
    return { { "id", id }, { "active", active }, { "tag", tag } };
}

QStringList tags(const QVariantList &items)
{
    QStringList result;
    for (const QVariant &entry : items)
        result << entry.toMap().value("tag").toString();
    return result;
}

// What findActive answers for each id, "-" for none.
QStringList found(const CrudList &list, const std::vector<quint64> &ids)
{
    QStringList result;
    for (const quint64 id : ids) {
        const QVariantMap map = list.findActive(id);
        result << (map.isEmpty() ? QStringLiteral("-") : map.value("tag").toString());
    }
    return result;
}

// A run of replacements gives the items and look-ups that a pass over the items gives, whether the list
// was indexed before or not, and whether a replacement keeps the item's active state or not.
TEST(CrudList, ReplacementsKeepLookUpsRight)
{
    const QVariantList items { item(1, true, "a"), item(5, false, "b"), item(5, true, "c"), item(7, true, "d") };
    const std::vector<quint64> ids { 1, 5, 7, 9 };
    const struct
    {
        const char *name;
        QList<QVariantMap> replacements;
        QStringList items;
        QStringList found;
    } rows[] = {
        { "one_item", { item(7, true, "d2") }, { "a", "b", "c", "d2" }, { "a", "c", "d2", "-" } },
        { "the_same_item_twice", { item(1, true, "a2"), item(1, true, "a3") }, { "a3", "b", "c", "d" },
            { "a3", "c", "d", "-" } },
        { "turned_inactive", { item(7, false, "d2") }, { "a", "b", "c", "d2" }, { "a", "c", "-", "-" } },
        { "turned_inactive_then_changed", { item(1, false, "a2"), item(7, true, "d2") }, { "a2", "b", "c", "d2" },
            { "-", "c", "d2", "-" } },
        // The first item of the id is replaced, the inactive one before the active one.
        { "inactive_first_of_its_id_turned_active", { item(5, true, "b2") }, { "a", "b2", "c", "d" },
            { "a", "b2", "d", "-" } },
        { "inactive_first_of_its_id_changed", { item(5, false, "b2") }, { "a", "b2", "c", "d" },
            { "a", "c", "d", "-" } },
        { "unknown_id", { item(9, true, "x") }, { "a", "b", "c", "d" }, { "a", "c", "d", "-" } },
    };
    for (const auto &row : rows) {
        for (const bool indexed : { false, true }) {
            SCOPED_TRACE(std::string(row.name) + (indexed ? " indexed" : " not indexed"));
            CrudList list;
            list.items = items;
            if (indexed)
                list.indexActive();
            for (const QVariantMap &replacement : row.replacements) {
                // A look-up between the replacements, as the operations make one before each change.
                found(list, ids);
                list.replaceItem(replacement);
            }
            EXPECT_EQ(tags(list.items), row.items);
            EXPECT_EQ(found(list, ids), row.found);
        }
    }
}

// A copy of the list changed on its own leaves the original's items and look-ups as they were.
TEST(CrudList, ChangedCopyLeavesTheOriginal)
{
    CrudList original;
    original.items = { item(1, true, "a"), item(2, true, "b") };
    original.indexActive();
    CrudList copy = original;
    copy.replaceItem(item(2, true, "b2"));
    EXPECT_EQ(found(original, { 1, 2 }), (QStringList { "a", "b" }));
    EXPECT_EQ(found(copy, { 1, 2 }), (QStringList { "a", "b2" }));
}

} // namespace
