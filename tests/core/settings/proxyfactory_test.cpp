/*
 * Checks how the proxy factory decides between the configured proxy and a direct connection, and
 * which log records each decision leaves. Queries run against a whole factory first; the address
 * check, the wildcard match and the subnet match are then tested one by one through its static
 * functions. The log shows the path of a decision: the wildcard result comes first, and only an
 * unmatched host goes on to the address check and the subnets. All tests share one recorder, which
 * must be cleared before the step whose records are to be judged.
 */
#include "core/settings/proxyfactory.h"

#include "common/log/log.h"
#include "fakes/recordingoutput.h"

#include <QUrl>

#include <gtest/gtest.h>

namespace {

using vek::core::ProxyFactory;
using vek::test::RecordingOutput;

// The proxy entries log nothing else: the ids of a decision, in order.
const QList<quint64> DecisionIds { 4777, 4778, 4779, 4780, 4781, 4782 };

// Puts a recording output on the logger for each test and takes it off afterwards. The helpers
// below read its records, and those named take also empty it, so a record is reported by only one
// of them.
class ProxyFactoryTest : public ::testing::Test
{
protected:
    // Installed with the Dump level so that the Debug records examined here are kept.
    void SetUp() override { recorder = RecordingOutput::install(Log::Dump); }
    void TearDown() override { Log::Logger::instance()->removeAllOutputs(); }

    // The decision ids logged since the last call.
    QList<quint64> takeIds()
    {
        EXPECT_TRUE(recorder->settle());
        QList<quint64> ids;
        for (const auto &record : recorder->records()) {
            // Other records, such as the 4775 and 4776 that frame a query, are left out, so a row
            // lists only the steps of the decision.
            if (DecisionIds.contains(record->msgid))
                ids.append(record->msgid);
        }
        recorder->clear();
        return ids;
    }

    // The "in_check_item" of each address check logged since the last call.
    QStringList takeCheckedItems()
    {
        EXPECT_TRUE(recorder->settle());
        QStringList items;
        for (const auto &record : recorder->records()) {
            // The check logs one of these two ids depending on its answer. Accepting both lists
            // each entry checked, whether it was an address or not.
            if (record->msgid == 4781 || record->msgid == 4782)
                items.append(RecordingOutput::field(*record, "in_check_item"));
        }
        recorder->clear();
        return items;
    }

    // Exactly one DEBUG record was logged since the last clear, this one.
    void expectOnlyRecord(quint64 msgid, const char *message, const char *field, const QString &value)
    {
        // The ASSERTs leave only this helper, not the calling test. They keep first() from being
        // used on an empty list.
        ASSERT_TRUE(recorder->settle());
        ASSERT_EQ(recorder->count(), 1);
        const auto record = recorder->records().first();
        EXPECT_EQ(record->msgid, msgid);
        EXPECT_EQ(record->message, message);
        EXPECT_EQ(record->level, Log::Debug);
        EXPECT_EQ(record->category, "core.workflow");
        EXPECT_EQ(RecordingOutput::field(*record, field), value);
    }

    RecordingOutput *recorder = nullptr;
};

// QUrl turns the host into lower case, which matters for the wildcard rows with capitals.
QNetworkProxyQuery urlQuery(const char *url)
{
    return QNetworkProxyQuery(QUrl(QString::fromLatin1(url)));
}

// One proxy setting with one query: the expected answer and the log trail leading to it.
struct QueryRow
{
    const char *name;
    QVariant exclusion; // invalid: no "exclusion" member
    QNetworkProxyQuery query;
    bool proxied;
    QStringList entries; // the entries checked at construction, in order
    QList<quint64> ids; // logged while the query is answered
    // Kept as a variant so that a row can go beyond 16 bits: 70000 minus 65536 leaves 4464, the
    // port expected in the answer.
    QVariant port = 3128;
    quint16 proxyPort = 3128;
};

TEST_F(ProxyFactoryTest, QueriesAnsweredByExclusions)
{
    const QString corp = "*.corp.test;10.0.0.0/8";
    // Written with all eight groups of four digits, the only IPv6 form the address check
    // recognises. The compressed host in its row is logged as no address, 4781, and is still found
    // inside this subnet.
    const QString v6 = "2001:0db8:0000:0000:0000:0000:0000:0000/32";
    // The duplicates row shows the order of the clean-up. Splitting gives "a.test", " a.test" and
    // "a.test"; dropping duplicates removes only the last, and trimming then makes the other two
    // equal, so "a.test" is checked twice.
    const QueryRow rows[] = {
        { "empty parts are dropped", ";;", QNetworkProxyQuery(QUrl()), true, {}, { 4778, 4781 } },
        { "duplicates go before trimming", "a.test; a.test;a.test", urlQuery("http://a.test/"), false,
            { "a.test", "a.test" }, { 4777 } },
        { "entries are trimmed", " \tb.test  ", urlQuery("http://b.test/"), false, { "b.test" }, { 4777 } },
        { "a leading-asterisk wildcard matches without the subnet test", corp, urlQuery("http://www.corp.test/x"),
            false, { "*.corp.test", "10.0.0.0/8" }, { 4777 } },
        { "an IPv4 host inside a prefix subnet", corp, urlQuery("http://10.20.30.40:8080/"), false,
            { "*.corp.test", "10.0.0.0/8" }, { 4778, 4782, 4779 } },
        { "a name that matches nothing", corp, urlQuery("http://example.test/"), true, { "*.corp.test", "10.0.0.0/8" },
            { 4778, 4781 } },
        { "a bare address", "192.0.2.10", urlQuery("http://192.0.2.10/"), false, { "192.0.2.10" },
            { 4778, 4782, 4779 } },
        { "the bare address's neighbour", "192.0.2.10", urlQuery("http://192.0.2.11/"), true, { "192.0.2.10" },
            { 4778, 4782, 4780 } },
        { "an asterisk for the last number is a wildcard", "192.0.2.*", urlQuery("http://192.0.2.77/"), false,
            { "192.0.2.*" }, { 4777 } },
        { "a capitalised wildcard never matches", "*.Corp.test", urlQuery("http://www.Corp.test/"), true,
            { "*.Corp.test" }, { 4778, 4781 } },
        { "an empty exclusion", "", urlQuery("http://a.test/"), true, {}, { 4778, 4781 } },
        { "no exclusion", QVariant(), urlQuery("http://a.test/"), true, {}, { 4778, 4781 } },
        { "port 70000 keeps its low 16 bits", "", urlQuery("http://a.test/"), true, {}, { 4778, 4781 }, 70000, 4464 },
        { "a full-form IPv6 subnet holds a compressed host", v6, urlQuery("http://[2001:db8::5]/"), false, { v6 },
            { 4778, 4781, 4779 } },
        { "a TCP socket query follows the exclusions", corp,
            QNetworkProxyQuery("db.test", 5432, QString(), QNetworkProxyQuery::TcpSocket), true,
            { "*.corp.test", "10.0.0.0/8" }, { 4778, 4781 } },
        { "a listening socket is never proxied", "",
            QNetworkProxyQuery(quint16(8008), QString(), QNetworkProxyQuery::TcpServer), false, {}, {} },
        { "a datagram socket is never proxied", "",
            QNetworkProxyQuery("syslog.test", 514, QString(), QNetworkProxyQuery::UdpSocket), false, {}, {} },
    };
    for (const QueryRow &row : rows) {
        SCOPED_TRACE(row.name);
        // The password holds a character outside ASCII, so the comparison with the expected proxy
        // also shows that it gets through unharmed.
        QVariantMap setting { { "enabled", true }, { "server", "proxy.test" }, { "port", row.port },
            { "username", "user" }, { "password", "pässword" } };
        // Leaves the member out entirely, which is a different input from an empty string,
        // although both must send everything through the proxy.
        if (row.exclusion.isValid())
            setting.insert("exclusion", row.exclusion);
        recorder->clear();
        ProxyFactory factory(setting);
        // Has to come between construction and query: it reads the entry checks and empties the
        // recorder, so that takeIds later sees only the query's own records.
        EXPECT_EQ(takeCheckedItems(), row.entries);

        const QList<QNetworkProxy> answer = factory.queryProxy(row.query);
        // Comparing whole proxy objects covers type, host, port, user and password at once.
        const QNetworkProxy expected = row.proxied
            ? QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.test", row.proxyPort, "user", "pässword")
            : QNetworkProxy(QNetworkProxy::NoProxy);
        ASSERT_EQ(answer.size(), 1);
        EXPECT_EQ(answer.first(), expected);
        EXPECT_EQ(takeIds(), row.ids);
    }
}

TEST_F(ProxyFactoryTest, QueryLogsTheHostAroundTheDecision)
{
    ProxyFactory factory({ { "enabled", true }, { "server", "proxy.test" }, { "port", 3128 } });
    // Drops the records of the construction, so that the first one left belongs to the query.
    recorder->clear();
    factory.queryProxy(urlQuery("http://WWW.Example.TEST/"));
    ASSERT_TRUE(recorder->settle());
    const auto records = recorder->records();
    // With a single record, first() and last() would be the same one and the frame around the
    // decision would not be proved.
    ASSERT_GE(records.size(), 2);
    for (const auto &record : { records.first(), records.last() }) {
        EXPECT_EQ(record->level, Log::Debug);
        EXPECT_EQ(record->category, "core.workflow");
        EXPECT_EQ(RecordingOutput::field(*record, "host_name"), "www.example.test");
    }
    EXPECT_EQ(records.first()->msgid, 4775u);
    EXPECT_EQ(records.first()->message, "Start query proxy from factory");
    EXPECT_EQ(records.last()->msgid, 4776u);
    EXPECT_EQ(records.last()->message, "Finish query proxy from factory");
}

TEST_F(ProxyFactoryTest, IsIpAddress)
{
    // The prefix rows append "/128" and "/129" to this address to test both sides of the upper
    // limit.
    const QString v6 = "2001:0db8:0000:0000:0000:0000:0000:0001";
    // The rows mark the limits of the accepted forms: IPv4 needs four numbers up to 255 with an
    // optional prefix from 0 to 32, and IPv6 needs its full form with a prefix up to 128. The row
    // with a line break matters because a regular expression ending in a dollar sign can match
    // just before a final line break.
    const struct
    {
        const char *name;
        QString text;
        bool literal;
    } rows[] = {
        { "IPv4", "192.168.1.1", true },
        { "IPv4 with a prefix", "192.168.1.0/24", true },
        { "IPv4 prefix 0", "10.0.0.0/0", true },
        { "IPv4 prefix 32", "10.0.0.0/32", true },
        { "IPv4 prefix 33", "10.0.0.0/33", false },
        { "leading zeros", "010.001.099.000", true },
        { "a number above 255", "256.1.1.1", false },
        { "three numbers", "10.0.1", false },
        { "full-form IPv6", v6, true },
        { "full-form IPv6 in capitals with a prefix", "2001:0DB8:0000:0000:0000:0000:0000:0000/32", true },
        { "IPv6 prefix 128", v6 + "/128", true },
        { "IPv6 prefix 129", v6 + "/129", false },
        { "compressed IPv6", "2001:db8::1", false },
        { "IPv6 with short groups", "2001:db8:0:0:0:0:0:1", false },
        { "a host name", "host.test", false },
        { "a trailing line break", "10.0.0.1\n", false },
        { "empty", "", false },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The check below demands exactly one record, so what the previous row logged has to go
        // first.
        recorder->clear();
        EXPECT_EQ(ProxyFactory::isIpAddress(row.text), row.literal);
        if (row.literal)
            expectOnlyRecord(4782, "This host is IPv4 or IPv6 based", "in_check_item", row.text);
        else
            expectOnlyRecord(4781, "This host isn't IPv4 or IPv6 based", "in_check_item", row.text);
    }
}

TEST_F(ProxyFactoryTest, MatchesExcludedWildcard)
{
    // A pattern must cover the whole host. In "ab*ba" the head and the tail need four characters
    // together, so "aba" with three must fail even though it starts with "ab" and ends with "ba".
    const struct
    {
        const char *name;
        QStringList patterns;
        QString host;
        bool matched;
    } rows[] = {
        { "leading asterisk", { "*.corp.test" }, "a.b.corp.test", true },
        { "leading asterisk needs the dot", { "*.corp.test" }, "corp.test", false },
        { "the whole host must match", { "corp" }, "corp.test", false },
        { "question mark is one character", { "?.test" }, "a.test", true },
        { "question mark is not two", { "?.test" }, "ab.test", false },
        { "a set", { "[ab].test" }, "b.test", true },
        { "outside the set", { "[ab].test" }, "c.test", false },
        { "capitals never match a lower-case host", { "*.Corp.test" }, "a.corp.test", false },
        { "an asterisk inside", { "www.*.test" }, "www.a.b.test", true },
        { "an asterisk alone", { "*" }, "any.test", true },
        { "text after a set", { "[ab]x.test" }, "bx.test", true },
        { "head and tail overlap", { "ab*ba" }, "aba", false },
        { "a plain name", { "a.test" }, "a.test", true },
        { "a plain name is not a prefix", { "a.test" }, "a.test.org", false },
        { "a later pattern", { "x.test", "*.test" }, "y.test", true },
        { "an address by its text", { "192.0.2.*" }, "192.0.2.5", true },
        { "no patterns", {}, "a.test", false },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QList<QRegExp> wildcards;
        // Case-sensitive patterns explain the row with capitals: "*.Corp.test" cannot match
        // "a.corp.test", as nothing lowers the pattern.
        for (const QString &pattern : row.patterns)
            wildcards.append(QRegExp(pattern, Qt::CaseSensitive, QRegExp::Wildcard));
        recorder->clear();
        EXPECT_EQ(ProxyFactory::matchesExcludedWildcard(row.host, wildcards), row.matched);
        // One record is expected per call and not per pattern. With "x.test" and "*.test", the
        // miss on the first pattern logs nothing and only the final match is reported.
        if (row.matched)
            expectOnlyRecord(4777, "Wildcard matched", "in_host", row.host);
        else
            expectOnlyRecord(4778, "Wildcard unmatched", "in_host", row.host);
    }
}

TEST_F(ProxyFactoryTest, IsInExcludedSubnet)
{
    // The prefix covers the first two groups, so 2001:db8::1 lies inside and 2001:db9::1 outside.
    const QString v6Net = "2001:0db8:0000:0000:0000:0000:0000:0000/32";
    // Each trail starts with the address check. A host name ends there with 4781 alone; an address
    // goes on to 4779 when a subnet holds it and 4780 when none does, also when the list of
    // subnets is empty.
    const struct
    {
        const char *name;
        QStringList entries;
        QString host;
        bool inside;
        QList<quint64> ids;
    } rows[] = {
        { "inside an IPv4 prefix", { "10.0.0.0/8" }, "10.9.9.9", true, { 4782, 4779 } },
        { "outside an IPv4 prefix", { "10.0.0.0/8" }, "11.0.0.1", false, { 4782, 4780 } },
        { "a later subnet", { "10.0.0.0/8", "192.0.2.0/24" }, "192.0.2.200", true, { 4782, 4779 } },
        { "a bare address", { "192.0.2.10" }, "192.0.2.10", true, { 4782, 4779 } },
        { "its neighbour", { "192.0.2.10" }, "192.0.2.11", false, { 4782, 4780 } },
        { "a full-form IPv6 host", { v6Net }, "2001:0db8:0000:0000:0000:0000:0000:0001", true, { 4782, 4779 } },
        { "a compressed IPv6 host", { v6Net }, "2001:db8::1", true, { 4781, 4779 } },
        { "a compressed IPv6 host outside", { v6Net }, "2001:db9::1", false, { 4781, 4780 } },
        { "an IPv4 host against an IPv6 subnet", { v6Net }, "10.0.0.1", false, { 4782, 4780 } },
        { "no subnets", {}, "10.0.0.1", false, { 4782, 4780 } },
        { "a host name", { "10.0.0.0/8" }, "host.test", false, { 4781 } },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QList<ProxyFactory::Subnet> subnets;
        for (const QString &entry : row.entries)
            subnets.append(QHostAddress::parseSubnet(entry));
        recorder->clear();
        EXPECT_EQ(ProxyFactory::isInExcludedSubnet(row.host, subnets), row.inside);
        EXPECT_EQ(takeIds(), row.ids);
    }
}

} // namespace
