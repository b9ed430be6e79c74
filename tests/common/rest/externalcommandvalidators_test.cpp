/*
 * Tests the validators for external actions and external scanners against a fake settings table
 * that holds two entries of each kind. An ordinary refusal is an answer text, whereas a change to
 * an id that does not exist is thrown as a RestException. The last test goes through the store, to
 * show that the exception reaches the caller and the table keeps its entries.
 */
#include "common/base/exception.h"
#include "common/rest/externalcommandvalidators.h"
#include "settingsfixture.h"
#include "validatortable.h"

namespace {

using vek::RestException;
using vek::test::FakeSettingsTable;

class ExternalCommandValidatorsTest : public vek::test::StoreFixture
{
protected:
    void SetUp() override
    {
        // Has to run first, since the lines below use the database it prepares.
        StoreFixture::SetUp();
        // The order matters: ids run on across both paths, so actions get 1 and 2 and scanners 3
        // and 4, and the tests rely on these numbers.
        for (const char *path : { FakeSettingsTable::Actions, FakeSettingsTable::Scanners }) {
            database->invalidate(path);
            table.addItem(path, "alpha", "/opt/alpha", "h1"); // id 1 or 3
            table.addItem(path, "beta", "/opt/beta", "h2"); // id 2 or 4
        }
    }
};

// Both validators must give the same answers, so one table serves both and only the id of "alpha"
// differs.
TEST_F(ExternalCommandValidatorsTest, Answers)
{
    vek::rest::ExternalActionsValidator actions(store.get());
    vek::rest::ExternalScannersValidator scanners(store.get());
    for (vek::rest::ConfigDb::Validator *validator :
        std::initializer_list<vek::rest::ConfigDb::Validator *> { &actions, &scanners }) {
        const QString alphaId = validator == &actions ? "1" : "3";
        // A name may have at most 15 characters. When name and command are both taken, the name is
        // reported. Commands are compared with case, so "/OPT/BETA" does not clash with
        // "/opt/beta". An entry being changed is not compared with itself: alpha may keep its name
        // but may not become beta.
        vek::test::checkRows(*validator,
            {
                { "new entry", { { "name", "gamma" }, { "command", "/opt/gamma" } }, "" },
                { "15 characters", { { "name", "abcdefghijklmno" }, { "command", "/x" } }, "" },
                { "16 characters", { { "name", "abcdefghijklmnop" }, { "command", "/x" } },
                    "name's lenght must be less than 16 letters" },
                { "accented letter", { { "name", QString::fromUtf8("caf\u00e9") }, { "command", "/x" } },
                    "name cannot contains non-unicode charater" },
                { "duplicate command", { { "name", "gamma" }, { "command", "/opt/beta" } },
                    "command is duplicated: /opt/beta" },
                { "duplicate name first", { { "name", "beta" }, { "command", "/opt/alpha" } },
                    "name is duplicated: beta" },
                { "command differs in case", { { "name", "gamma" }, { "command", "/OPT/BETA" } }, "" },
                { "change keeps own name", { { "id", alphaId }, { "name", "alpha" }, { "command", "/opt/alpha2" } },
                    "" },
                { "change takes another name", { { "id", alphaId }, { "name", "beta" }, { "command", "/x" } },
                    "name is duplicated: beta" },
                { "unknown key", { { "name", "gamma" }, { "command", "/x" }, { "cmd_hash", "h" } },
                    "Invalid key: cmd_hash" },
                { "no name", { { "command", "/x" } }, "Invalid value: name" },
                { "command a map", { { "name", "gamma" }, { "command", QVariantMap() } }, "Invalid value: command" },
            });
    }
}

TEST_F(ExternalCommandValidatorsTest, ChangingAnUnknownIdThrows400)
{
    vek::rest::ExternalActionsValidator actions(store.get());
    vek::rest::ExternalScannersValidator scanners(store.get());
    // The ids in the table end at 4, so 99 matches no entry; the name and command would be
    // acceptable.
    const QVariantMap change { { "id", "99" }, { "name", "gamma" }, { "command", "/x" } };
    const std::pair<vek::rest::ConfigDb::Validator *, QString> cases[] = {
        { &actions, "External action is not found" },
        { &scanners, "External scanner is not found" },
    };
    for (const auto &[validator, message] : cases) {
        SCOPED_TRACE(message.toStdString());
        // Written out instead of using EXPECT_THROW, because the status code and reply message are
        // checked too.
        try {
            validator->validate(change);
            ADD_FAILURE() << "no exception";
        } catch (const RestException &e) {
            EXPECT_EQ(e.statusCode(), 400);
            EXPECT_EQ(e.replyMessage(), message);
        }
    }
}

TEST_F(ExternalCommandValidatorsTest, ExceptionReachesTheWriterAndNothingIsStored)
{
    const QString path = FakeSettingsTable::Scanners;
    // Registered for the scanners path, so the write below has to pass this validator.
    store->registerValidator(path, new vek::rest::ExternalScannersValidator(store.get()));
    QString error;
    EXPECT_THROW(
        store->setConfiguration(path, { { "id", "99" }, { "name", "gamma" }, { "command", "/x" } }, "", &error),
        RestException);
    // Still the two entries from SetUp; the refused one was not added.
    EXPECT_EQ(table.items(path).size(), 2);
}

} // namespace
