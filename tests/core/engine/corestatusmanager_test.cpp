#include "core/engine/corestatusmanager.h"
#include "corestatusmanagertestaccess.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

using vek::core::CoreStatusManager;
using vek::core::CoreStatusManagerTestAccess;
using vek::core::EnginePreferencePage;

struct PageRow
{
    const char *name;
    EnginePreferencePage (CoreStatusManager::*get)() const;
    void (*set)(CoreStatusManager &, const EnginePreferencePage &);
};

const PageRow PageRows[] = {
    { "vulnerability", &CoreStatusManager::vulnerabilityPreferences,
        &CoreStatusManagerTestAccess::setVulnerabilityPage },
    { "ds", &CoreStatusManager::dsPreferences, &CoreStatusManagerTestAccess::setDsPage },
    { "dlp", &CoreStatusManager::dlpPreferences, &CoreStatusManagerTestAccess::setDlpPage },
};

TEST(CoreStatusManager, PagesStartDisabledAndEmptyAndEachGetterReadsItsOwnPage)
{
    CoreStatusManager manager;
    for (const PageRow &row : PageRows) {
        SCOPED_TRACE(row.name);
        const EnginePreferencePage initial = (manager.*row.get)();
        EXPECT_FALSE(initial.enabled);
        EXPECT_TRUE(initial.fields.isEmpty());
        EXPECT_TRUE(initial.defaults.isEmpty());
    }
    for (const PageRow &row : PageRows) {
        SCOPED_TRACE(row.name);
        EnginePreferencePage page;
        page.enabled = true;
        page.fields = { QString::fromLatin1(row.name) };
        page.defaults = { { QStringLiteral("page"), QString::fromLatin1(row.name) } };
        row.set(manager, page);
    }
    for (const PageRow &row : PageRows) {
        SCOPED_TRACE(row.name);
        const EnginePreferencePage page = (manager.*row.get)();
        EXPECT_TRUE(page.enabled);
        EXPECT_EQ(page.fields, QVariantList({ QString::fromLatin1(row.name) }));
        EXPECT_EQ(page.defaults.value("page").toString(), QString::fromLatin1(row.name));
    }
}

TEST(CoreStatusManager, FieldListsStartWithTheUnavailableText)
{
    CoreStatusManager manager;
    const QVariantMap expected { { "type", "statictext" },
        { "display_name", "No active Archive Compression engine which supports encryption found" },
        { "id", "unavailabletext_archive" } };
    EXPECT_EQ(vek::core::UnavailableArchiveText(), expected);
    EXPECT_EQ(manager.archivePageFields(), QVariantList({ expected }));
    EXPECT_EQ(manager.compressionPageFields(), QVariantList({ expected }));

    CoreStatusManagerTestAccess::setArchivePageFields(manager, { QStringLiteral("a") });
    CoreStatusManagerTestAccess::setCompressionPageFields(manager, {});
    EXPECT_EQ(manager.archivePageFields(), QVariantList({ QStringLiteral("a") }));
    EXPECT_TRUE(manager.compressionPageFields().isEmpty());
}

TEST(CoreStatusManager, ReadersGetWholeCopiesWhileTablesAreReplaced)
{
    CoreStatusManager manager;
    std::atomic<bool> stop { false };
    std::unique_ptr<QThread> writer(QThread::create([&] {
        for (int i = 0; i < 2000; ++i) {
            EnginePreferencePage page;
            page.enabled = true;
            page.fields = { i, i };
            CoreStatusManagerTestAccess::setDlpPage(manager, page);
            CoreStatusManagerTestAccess::setArchivePageFields(manager, { i, i });
        }
        stop = true;
    }));
    writer->start();
    while (!stop) {
        const EnginePreferencePage page = manager.dlpPreferences();
        if (page.enabled) {
            EXPECT_EQ(page.fields.value(0), page.fields.value(1));
        }
        const QVariantList fields = manager.archivePageFields();
        if (fields.size() == 2) {
            EXPECT_EQ(fields.value(0), fields.value(1));
        }
    }
    ASSERT_TRUE(writer->wait(10000));
}

} // namespace
