/*
 * Checks how a handler turns delivered lists of external commands into lookup tables keyed by the
 * hash of the command text. One test hands lists straight to onConfig(), the other writes them
 * through a settings store that has the handler as its listener. Both then read back what a given
 * hash finds among the actions and among the scanners.
 */
#include "core/services/externalconfighandler.h"

#include "../../common/rest/settingsfixture.h"
#include "common/base/commonfunctions.h"
#include "common/rest/externalcommandvalidators.h"

namespace {

using vek::core::ExternalConfigHandler;
using vek::test::sha256;

const QString Actions = QStringLiteral("/admin/config/external/actions");
constexpr quint64 HashMismatch = 4717;

QVariantMap item(const QString &id, const QString &name, const QString &command)
{
    return { { "id", id }, { "name", name }, { "command", command }, { "cmd_hash", sha256(command) } };
}

QVariantMap actions(const QVariantList &items)
{
    return { { "external_actions", items } };
}

QString entry(const QVariant &value)
{
    // An unknown hash yields an invalid value and shows as "-", which keeps it apart from an entry
    // that is found but empty.
    return value.isValid() ? vek::variantMapToJson(value.toMap()) : QStringLiteral("-");
}

class ExternalConfigHandlerTest : public vek::test::StoreFixture
{
protected:
    ExternalConfigHandler handler;
};

TEST_F(ExternalConfigHandlerTest, DeliveriesRebuildTheirTable)
{
    struct Row
    {
        const char *name;
        QVariantMap value;
        QString first; // what the hash of "run one" finds
        QString second; // what the hash of "run two" finds
    };
    QVariantMap withoutHash = item("4", "late", "run two");
    withoutHash.remove("cmd_hash");
    // The delivered hash belongs to "run one" but the command is "run two". The item must be found
    // under the hash of its real command and must not displace item 1.
    QVariantMap mismatched = item("5", "bound", "run two");
    mismatched["cmd_hash"] = sha256("run one");
    // An entry holds the command under its name, plus the item's id. For a command named "id" the
    // two keys collide and the command stays.
    const Row rows[] = {
        { "later of the same hash wins", actions({ item("1", "a", "run one"), item("2", "b", "run one") }),
            R"({"b":"run one","id":"2"})", "-" },
        { "command named id", actions({ item("3", "id", "run one") }), R"({"id":"run one"})", "-" },
        { "value without its list empties the table", QVariantMap { { "external_scanners", QVariantList() } }, "-",
            "-" },
        { "missing cmd_hash gets the computed key", actions({ withoutHash }), "-", R"({"id":"4","late":"run two"})" },
        { "mismatched cmd_hash gets the computed key", actions({ item("1", "a", "run one"), mismatched }),
            R"({"a":"run one","id":"1"})", R"({"bound":"run two","id":"5"})" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Fills "run two" first, so that "-" in the second column proves the next delivery
        // replaced the table instead of adding to it.
        handler.onConfig(Actions, actions({ item("9", "old", "run two") }));
        handler.onConfig(Actions, row.value);
        EXPECT_EQ(entry(handler.externalAction(sha256("run one"))), row.first);
        EXPECT_EQ(entry(handler.externalAction(sha256("run two"))), row.second);
        EXPECT_EQ(entry(handler.externalScanner(sha256("run one"))), "-");
    }
    // Just one record for the whole loop: the missing hash of item 4 is filled in without this
    // message.
    EXPECT_EQ(loggedFields(HashMismatch),
        QStringList {
            "config_key=" + Actions + "|id=5|cmd_hash=" + sha256("run one") + "|computed_hash=" + sha256("run two") });
}

TEST_F(ExternalConfigHandlerTest, TablesChangeIndependentlyThroughTheStore)
{
    store->registerValidator(Actions, new vek::rest::ExternalActionsValidator(store.get()));
    store->registerValidator(vek::test::Scanners, new vek::rest::ExternalScannersValidator(store.get()));
    EXPECT_EQ(handler.keys(), (QStringList { Actions, vek::test::Scanners }));
    // Registered before the writes, because the lookups below rest on what those writes deliver.
    store->addListener(&handler);

    // The store takes one item per write and delivers the stored list, each item with its command hash.
    QString error;
    ASSERT_TRUE(
        store->setConfiguration(vek::test::Scanners, { { "name", "scan" }, { "command", "run one" } }, "admin", &error))
        << error.toStdString();
    ASSERT_TRUE(store->setConfiguration(Actions, { { "name", "act" }, { "command", "run two" } }, "admin", &error))
        << error.toStdString();

    EXPECT_EQ(handler.externalScanner(sha256("run one")).toMap().value("scan"), "run one");
    EXPECT_EQ(handler.externalAction(sha256("run two")).toMap().value("act"), "run two");
    EXPECT_FALSE(handler.externalScanner(sha256("run two")).isValid());
}

} // namespace
