#include "common/base/logurl.h"

#include <gtest/gtest.h>

namespace {

struct LogUrlRow
{
    const char *name;
    const char *url;
    const char *logged;
};

TEST(LogUrlTest, UserInformationIsLeftOut)
{
    const LogUrlRow rows[] = {
        { "user and password", "https://admin:s3cret@update.example:8443/files/meta.yml",
            "https://update.example:8443/files/meta.yml" },
        { "user only", "http://admin@update.example/", "http://update.example/" },
        { "encoded user information", "https://us%40er:pa%3Ass@update.example/p", "https://update.example/p" },
        { "no user information", "https://update.example/a/b", "https://update.example/a/b" },
        { "query and fragment kept", "https://admin:s3cret@update.example/get?file=a.zip&v=2#part",
            "https://update.example/get?file=a.zip&v=2#part" },
        { "relative", "descriptors/packagedescriptor.yml", "descriptors/packagedescriptor.yml" },
        { "empty", "", "" },
        // QUrl's own texts of a URL it cannot parse quote the input whole.
        { "invalid port", "http://admin:s3cret@update.example:99999/x", "http://update.example/x" },
        { "invalid host", "http://admin:s3cret@bad host/x", "http:/x" },
    };
    for (const LogUrlRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(vek::logUrl(QUrl(QString::fromLatin1(row.url))).toStdString(), row.logged);
    }
}

struct QuotedUrlRow
{
    const char *name;
    const char *url;
    const char *text;
    const char *logged;
};

TEST(LogUrlTest, QuotedUrlLosesItsUserInformation)
{
    const QuotedUrlRow rows[] = {
        { "as Qt quotes it", "http://updater:s3cret@host:8080/missing",
            "Error transferring http://updater:s3cret@host:8080/missing - server replied: Not Found",
            "Error transferring http://host:8080/missing - server replied: Not Found" },
        { "encoded user information", "https://us%40er:pa%20ss@host/p",
            "at https://us%40er:pa%20ss@host/p, twice: https://us%40er:pa%20ss@host/p",
            "at https://host/p, twice: https://host/p" },
        { "no quote", "http://updater:s3cret@host/", "Connection refused", "Connection refused" },
        { "no user information", "http://host/x", "Error transferring http://host/x",
            "Error transferring http://host/x" },
    };
    for (const QuotedUrlRow &row : rows) {
        SCOPED_TRACE(row.name);
        const QString hidden = vek::hideUrlUserInfo(QString::fromLatin1(row.text), QUrl(QString::fromLatin1(row.url)));
        EXPECT_EQ(hidden.toStdString(), row.logged);
    }
}

} // namespace

namespace {

TEST(LogUrlTest, QueryCanBeLeftOutToo)
{
    const LogUrlRow rows[] = {
        { "query and user information", "https://admin:s3cret@files.example/get?sig=TOKEN&x=1",
            "https://files.example/get" },
        { "query only", "http://files.example:8080/a?token=TOKEN", "http://files.example:8080/a" },
        { "no query", "http://files.example/a", "http://files.example/a" },
        { "invalid port", "http://files.example:99999/x?sig=TOKEN", "http://files.example/x" },
    };
    for (const LogUrlRow &row : rows) {
        SCOPED_TRACE(row.name);
        const QUrl url(QString::fromLatin1(row.url));
        EXPECT_EQ(vek::logUrl(url, vek::LogUrlQuery::Drop).toStdString(), row.logged);
        if (!url.isValid() || !url.hasQuery())
            continue;
        // Qt's error texts quote the URL whole.
        const QString quoted = QStringLiteral("Error transferring %1 - server replied: Not Found").arg(url.toString());
        EXPECT_EQ(vek::hideUrlUserInfo(quoted, url, vek::LogUrlQuery::Drop).toStdString(),
            "Error transferring " + std::string(row.logged) + " - server replied: Not Found");
    }
}

} // namespace
