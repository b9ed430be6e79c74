#include "core/services/externalconfighandler.h"
#include "core/services/skiplist.h"

#include "support/waituntil.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

using vek::core::ExternalConfigHandler;
using vek::core::Skiplist;

constexpr int Readers = 8;
constexpr int Rebuilds = 300;
const QString Hash = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
const QString Command = QStringLiteral("/opt/scan");

QString commandHash()
{
    return QString::fromLatin1(QCryptographicHash::hash(Command.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Readers on their own threads while `rebuild(generation)` runs `Rebuilds` times; each reader checks that
// what `read` answers is a whole generation (-1 for none yet) that never goes back.
void readWhileRebuilding(const std::function<void(int)> &rebuild, const std::function<int()> &read)
{
    std::atomic<bool> done { false };
    std::atomic<int> faults { 0 };
    std::atomic<long> reads { 0 };
    vek::test::runWithDeadline(
        "readers during rebuilds",
        [&] {
            std::vector<std::thread> readers;
            for (int i = 0; i < Readers; ++i) {
                readers.emplace_back([&] {
                    int last = -1;
                    while (!done.load()) {
                        const int generation = read();
                        if (generation < last || generation >= Rebuilds)
                            ++faults;
                        last = generation;
                        ++reads;
                    }
                });
            }
            for (int generation = 0; generation < Rebuilds; ++generation)
                rebuild(generation);
            done = true;
            for (auto &reader : readers)
                reader.join();
        },
        60000);
    EXPECT_EQ(faults.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

// The generation a rebuild wrote into every field; -1 when the field is absent, -2 when the fields disagree.
int agreed(const QStringList &fields)
{
    if (fields.contains(QString()))
        return fields.count(QString()) == fields.size() ? -1 : -2;
    return fields.count(fields.first()) == fields.size() ? fields.first().toInt() : -2;
}

TEST(TableReadersTest, SkipListReadersDuringRebuilds)
{
    Skiplist list;
    readWhileRebuilding(
        [&](int generation) {
            const QString g = QString::number(generation);
            list.onConfig(QStringLiteral("/admin/config/skip"),
                { { "skip",
                      QVariantMap { { Hash, QVariantMap { { "comment", g }, { "engines", QStringList { g, g } } } } } },
                    { "blacklist", QVariantMap { { Hash, QVariantMap { { "comment", g } } } } },
                    { "whitelist", QVariantMap { { Hash, QVariantMap { { "comment", g } } } } } });
        },
        [&] {
            const auto skip = list.skipEntry(Hash);
            if (!skip)
                return -1;
            const int entry = agreed({ skip->comment, skip->engines.value(0), skip->engines.value(1) });
            // The lists are read under separate lock holds: only a later or equal generation may follow.
            const int black = list.blacklistComment(Hash).value_or(QString()).toInt();
            return black < entry ? -2 : entry;
        });
}

TEST(TableReadersTest, ExternalCommandReadersDuringRebuilds)
{
    ExternalConfigHandler handler;
    readWhileRebuilding(
        [&](int generation) {
            const QString g = QString::number(generation);
            const QVariantMap item { { "id", g }, { "name", g }, { "command", Command } };
            handler.onConfig(
                QStringLiteral("/admin/config/external/scanners"), { { "external_scanners", QVariantList { item } } });
            handler.onConfig(
                QStringLiteral("/admin/config/external/actions"), { { "external_actions", QVariantList { item } } });
        },
        [&] {
            const QVariantMap action = handler.externalAction(commandHash()).toMap();
            if (action.isEmpty())
                return handler.externalScanner(commandHash()).isValid() ? 0 : -1;
            const QString id = action.value("id").toString();
            return agreed({ id, action.value(id).isValid() ? id : QStringLiteral("x") });
        });
}

} // namespace
