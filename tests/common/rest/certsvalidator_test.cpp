/*
 * Checks how a list of certificates is judged before it is stored, and how stored certificates are
 * loaded for use, with real PEM files made by openssl. A list goes to the validator along with the
 * stored SSL settings; the outcome is an empty text, a refusal text, or a RestException with
 * status 500 when a named file cannot be used. Later tests put the validator and the manager
 * behind the store, so that a write runs through the check, the table and the listener in turn.
 * The generated files are shared by the tests and only read.
 */
#include "common/base/exception.h"
#include "common/rest/certmanager.h"
#include "common/rest/certsvalidator.h"
#include "common/rest/securityvalidators.h"
#include "fifo.h"
#include "settingsfixture.h"
#include "tempdir.h"
#include "testcertificates.h"
#include "validatortable.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vek::RestException;
using vek::rest::CertManager;
using vek::rest::CertsValidator;
using vek::test::TempDir;
using vek::test::TestCertificates;

const QString CertsPath = QStringLiteral("/admin/config/certs");
const QString SslPath = QStringLiteral("/admin/config/ssl");
const QString FileError = QStringLiteral("The cert file is not valid or the file does not exist");

// Certificates made once for the program: the openssl tool is slow under the sanitizers.
struct Files
{
    // Must stay the first member: members are initialised in declaration order, and the ones below
    // are built from paths in this folder.
    TempDir dir;
    TestCertificates made;
    QString encryptedKey;
    QString garbage;
    // Valid PEM followed by more than the files may hold.
    QString oversizedCert;
    QString oversizedKey;

    Files()
        : made(TestCertificates::make(dir.path()))
        , encryptedKey(dir.filePath("encrypted.key"))
        , garbage(dir.writeFile("garbage.pem", "not a certificate\n"))
        , oversizedCert(dir.writeFile("oversized.pem", dir.readFile("server.pem") + padding()))
        , oversizedKey(dir.writeFile("oversized.key", dir.readFile("server.key") + padding()))
    {
        // Writes an encrypted copy of the same key. The password is given as an argument, so
        // openssl has no reason to ask for one here.
        QProcess openssl;
        openssl.start("/usr/bin/openssl",
            { "pkey", "-in", made.keyPath, "-aes256", "-passout", "pass:secret", "-out", encryptedKey });
        // A start that failed and a run past 60 seconds both make waitForFinished return false.
        // The exception leaves the static in get() uninitialised, so the next caller tries again.
        if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
            throw std::runtime_error("openssl pkey failed");
    }
    // As long as the limit itself, so whatever PEM stands in front pushes the file over it. The
    // PEM stays readable at the start, which leaves the size as the only ground for refusal.
    static QByteArray padding() { return QByteArray(CertManager::MaxPemFileBytes, '#'); }
    static const Files &get()
    {
        static const Files files;
        return files;
    }
};

QVariantMap entry(const QString &name, const QString &cert, const QString &key)
{
    return { { "name", name }, { "cert", cert }, { "key", key } };
}

QVariantMap good(const QString &name)
{
    return entry(name, Files::get().made.certPath, Files::get().made.keyPath);
}

QVariantMap certs(const QVariantList &list)
{
    return { { "certs", list } };
}

class CertsValidatorTest : public vek::test::StoreFixture
{
protected:
    // Runs one check against a fresh table, so the SSL settings of an earlier row cannot decide a
    // later one. A null ssl leaves the path without a value, which differs from storing an empty
    // text.
    QString validate(const QVariantMap &value, const QString &ssl = QString())
    {
        freshTable(SslPath);
        if (!ssl.isNull())
            table.setPrivate(Instance, SslPath, ssl); // stored per server instance
        CertsValidator validator(database.get());
        return validator.validate(value);
    }
};

struct Row
{
    const char *name;
    QVariantMap value;
    QString ssl; // stored SSL settings of this instance; null: none
    // Empty when the list is accepted. QString compares null and empty as equal, so the validator
    // may return either.
    QString answer;
};

// Covers the outcomes that come back as a text. The HTTPS rows pair one list with different
// settings: without "main" in the list, the answer is a refusal while HTTPS is enabled, but the
// list passes when "enabled" is false or absent.
TEST_F(CertsValidatorTest, Answers)
{
    const Files &files = Files::get();
    const QString httpsOnMain = R"({"enabled":true,"cert":"main"})";
    // Neither file exists, so opening one would end in an exception. The two rows with this entry
    // expect a text instead, and differ only in whether HTTPS selects "main" or "vault".
    QVariantMap secret = entry("vault", "/nonexistent/cert.pem", "/nonexistent/key.pem");
    secret.insert("secret_key", "k");
    // The files are good, so the refusal can only come from the missing name.
    QVariantMap nameless = good("x");
    nameless.remove("name");
    const Row rows[] = {
        { "two good certificates", certs({ good("main"), good("other") }), httpsOnMain, "" },
        { "empty list, nothing stored", certs({}), QString(), "" },
        { "empty list, HTTPS off", certs({}), R"({"enabled":false,"cert":"main"})", "" },
        { "empty list, HTTPS on", certs({}), httpsOnMain, "Cert is used for HTTPS" },
        { "HTTPS certificate removed", certs({ good("other") }), httpsOnMain, "Cert is used for HTTPS" },
        { "HTTPS on, enabled absent", certs({ good("other") }), R"({"cert":"main"})", "" },
        { "secret_key skips the files", certs({ secret }), httpsOnMain, "Cert is used for HTTPS" },
        { "secret_key entry selected", certs({ secret }), R"({"enabled":true,"cert":"vault"})", "" },
        { "no certs", {}, QString(), "Missing key: certs" },
        { "certs a number", { { "certs", 5 } }, QString(), "Invalid value: certs" },
        { "element a number", certs({ 5 }), QString(), "Invalid value: certs" },
        { "duplicate names", certs({ good("a"), good("a") }), QString(), "Invalid value: certs" },
        { "named None", certs({ good("None") }), QString(), "Invalid value: certs" },
        { "no name", certs({ nameless }), QString(), "Invalid value: certs" },
        { "good certificate, no key", certs({ QVariantMap { { "name", "a" }, { "cert", files.made.certPath } } }),
            QString(), "Invalid value: certs" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(validate(row.value, row.ssl), row.answer);
    }
}

struct ThrowRow
{
    const char *name;
    QVariantMap element;
    quint64 logId;
    QString filePath;
    // Defaults to empty so that rows can leave it out; the expected log line then has no reason
    // field.
    QString reason {}; // of a refused file
};

// The client gets the same status and message for every row here. Only the log id and the logged
// path tell which file failed and at which step, so these are what the rows distinguish.
TEST_F(CertsValidatorTest, FileProblemsThrow)
{
    const Files &files = Files::get();
    // Relative although it exists relative to the working directory.
    const QString previous = QDir::currentPath();
    QDir::setCurrent(files.dir.path());
    const TempDir scratch;
    // Opening a FIFO for reading normally blocks until a writer appears. A check that did so would
    // hang the test, hence the call through returnsWithoutWaiting below.
    vek::test::Fifo fifo(scratch.filePath("cert.fifo"));
    const QString notRegular = QStringLiteral("file to open is not a regular file");
    const QString tooLarge = QStringLiteral("file is larger than %1 bytes").arg(CertManager::MaxPemFileBytes);
    const ThrowRow rows[] = {
        { "relative certificate path", entry("a", "server.pem", files.made.keyPath), 4844, "server.pem" },
        { "missing certificate file", entry("a", files.dir.filePath("none.pem"), files.made.keyPath), 4844,
            files.dir.filePath("none.pem") },
        { "certificate path a folder", entry("a", files.dir.path(), files.made.keyPath), 4845, files.dir.path() },
        { "certificate not PEM", entry("a", files.garbage, files.made.keyPath), 4846, files.garbage },
        { "key path a folder", entry("a", files.made.certPath, files.dir.path()), 4847, files.dir.path() },
        { "certificate given as key", entry("a", files.made.certPath, files.made.certPath), 4848, files.made.certPath },
        // The certificate is examined before the key is looked for.
        { "bad certificate, no key", QVariantMap { { "name", "a" }, { "cert", files.garbage } }, 4846, files.garbage },
        // Named files that would hold the handler or fill the memory.
        { "certificate a FIFO", entry("a", fifo.path(), files.made.keyPath), 5430, fifo.path(), notRegular },
        { "certificate a device", entry("a", "/dev/zero", files.made.keyPath), 5430, "/dev/zero", notRegular },
        { "certificate too large", entry("a", files.oversizedCert, files.made.keyPath), 5430, files.oversizedCert,
            tooLarge },
        { "key a FIFO", entry("a", files.made.certPath, fifo.path()), 5431, fifo.path(), notRegular },
        { "key too large", entry("a", files.made.certPath, files.oversizedKey), 5431, files.oversizedKey, tooLarge },
    };
    for (const ThrowRow &row : rows) {
        SCOPED_TRACE(row.name);
        // The expectations below compare the complete list of records for an id, so records of the
        // previous row must be gone.
        recorder->clear();
        EXPECT_TRUE(vek::test::returnsWithoutWaiting(
            [&] {
                try {
                    // The bad element comes second, which shows that a good first certificate does
                    // not end the check early.
                    validate(certs({ good("first"), row.element }));
                    ADD_FAILURE() << "no exception";
                } catch (const RestException &e) {
                    EXPECT_EQ(e.statusCode(), 500);
                    EXPECT_EQ(e.replyMessage(), FileError);
                }
            },
            { &fifo }));
        const QString reason = row.reason.isEmpty() ? QString() : "|reason=" + row.reason;
        EXPECT_EQ(loggedFields(row.logId), QStringList { "filePath=" + row.filePath + reason });
        for (const auto &record : logged(row.logId))
            EXPECT_EQ(record->level, Log::Warning);
    }
    // The working directory belongs to the whole process, so it is put back for the tests that run
    // afterwards.
    QDir::setCurrent(previous);
}

// By default OpenSSL asks on the controlling terminal when it meets an encrypted key. In a server
// that would block the handler, so the key has to be refused like an unreadable one. The first
// half checks the answer and the log line, the second half proves that nothing waits for input.
TEST_F(CertsValidatorTest, EncryptedKeyRefusedWithoutAskingForAPassword)
{
    const QVariantMap value = certs({ entry("a", Files::get().made.certPath, Files::get().encryptedKey) });
    try {
        validate(value);
        ADD_FAILURE() << "no exception";
    } catch (const RestException &e) {
        EXPECT_EQ(e.statusCode(), 500);
    }
    EXPECT_EQ(loggedFields(4848), QStringList { "filePath=" + Files::get().encryptedKey });

    // The same check in a child whose controlling terminal nobody types on: a password prompt would wait
    // there until the deadline.
    Log::Logger::instance()->removeAllOutputs();
    CertsValidator validator(database.get());
    int terminal = -1;
    // Gives the child a new session with a pseudo-terminal as its controlling terminal, so a
    // prompt would have somewhere to appear whatever the test itself was started from. The parent
    // keeps the other end in terminal.
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    // The child reports through its exit code: 0 for the expected refusal, 1 for another status, 2
    // for no exception. It leaves with _exit, which skips static destructors, so it does not tear
    // down things it shares with the parent, such as the certificate folder.
    if (child == 0) {
        try {
            validator.validate(value);
        } catch (const RestException &e) {
            _exit(e.statusCode() == 500 ? 0 : 1);
        }
        _exit(2);
    }
    int status = -1;
    QElapsedTimer timer;
    timer.start();
    // With WNOHANG waitpid returns 0 while the child still runs, so this polls about every 20 ms
    // for at most 10 seconds.
    while (waitpid(child, &status, WNOHANG) == 0 && timer.elapsed() < 10000)
        QThread::msleep(20);
    if (timer.elapsed() >= 10000) {
        // SIGKILL cannot be ignored, so the blocking waitpid after it returns and leaves no zombie
        // behind.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the check waited for a password";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Closed only once the child is gone: closing this end earlier would hang up its terminal and
    // could end a waiting prompt, hiding the failure.
    close(terminal);
}

TEST_F(CertsValidatorTest, ExceptionReachesTheWriterAndNothingIsStored)
{
    freshTable(CertsPath, R"({"certs":[]})");
    // The store takes ownership of the validator, so nothing here deletes it.
    store->registerValidator(CertsPath, new CertsValidator(database.get()));
    QString error;
    try {
        store->setConfiguration(CertsPath, certs({ entry("a", "relative.pem", "relative.key") }), "admin", &error);
        ADD_FAILURE() << "no exception";
    } catch (const RestException &e) {
        EXPECT_EQ(e.statusCode(), 500);
    }
    EXPECT_EQ(table.shared(CertsPath), R"({"certs":[]})");
    // A good write on the same path still goes through, so the exception has not left the store
    // blocked.
    EXPECT_EQ(store->setConfiguration(CertsPath, certs({ good("main") }), "", &error), true) << error.toStdString();
}

class CertManagerTest : public CertsValidatorTest
{
};

TEST_F(CertManagerTest, SetupReadsTheStoredListInNameOrder)
{
    // Written straight into the table, past any validator, because setup must cope with whatever
    // is stored. The order is zeta before alpha to tell sorting from stored order, and "gone"
    // names a certificate that does not exist.
    freshTable(CertsPath,
        QString(R"({"certs":[{"name":"zeta","cert":"%1","key":"%2"},{"name":"alpha","cert":"%1","key":"%2"},)"
                R"({"name":"gone","cert":"/nonexistent.pem","key":"%2","secret_key":1}]})")
            .arg(Files::get().made.certPath, Files::get().made.keyPath));
    CertManager manager;
    EXPECT_TRUE(manager.certificateNames().isEmpty());
    manager.setup(database.get());
    EXPECT_EQ(manager.certificateNames(), (QStringList { "alpha", "zeta" }));
    // The unusable entry costs one log record and is left out, while the two others are still
    // loaded.
    EXPECT_EQ(loggedFields(4849), QStringList { "name=gone|cert=/nonexistent.pem|key=" + Files::get().made.keyPath });

    const auto alpha = manager.certificate("alpha");
    ASSERT_TRUE(alpha);
    EXPECT_EQ(alpha->chain, QList<QSslCertificate> { Files::get().made.cert });
    EXPECT_EQ(alpha->privateKey, Files::get().dir.readFile("server.key"));
    EXPECT_FALSE(manager.certificate("gone"));
}

TEST_F(CertManagerTest, RefusedFilesLeaveTheirCertificateOut)
{
    const Files &files = Files::get();
    const TempDir scratch;
    vek::test::Fifo fifo(scratch.filePath("cert.fifo"));
    // The rows put the bad file once in the key column and twice in the certificate column. The
    // good row comes last, so it is loaded only if the refusals before it do not stop the loop.
    const QString rows[][3] = {
        { "fifo", fifo.path(), files.made.keyPath },
        { "device", files.made.certPath, "/dev/zero" },
        { "oversized", files.oversizedCert, files.made.keyPath },
        { "good", files.made.certPath, files.made.keyPath },
    };
    QJsonArray list;
    for (const auto &[name, cert, key] : rows)
        list.append(QJsonObject { { "name", name }, { "cert", cert }, { "key", key } });
    freshTable(
        CertsPath, QString::fromUtf8(QJsonDocument(QJsonObject { { "certs", list } }).toJson(QJsonDocument::Compact)));
    CertManager manager;
    EXPECT_TRUE(vek::test::returnsWithoutWaiting([&] { manager.setup(database.get()); }, { &fifo }));
    EXPECT_EQ(manager.certificateNames(), QStringList { "good" });
    const QString notRegular = QStringLiteral("file to open is not a regular file");
    // Certificate and key refusals share one id here, unlike in the validator; filePath shows
    // which of the two it was.
    EXPECT_EQ(loggedFields(5432),
        (QStringList { "name=fifo|filePath=" + fifo.path() + "|reason=" + notRegular,
            "name=device|filePath=/dev/zero|reason=" + notRegular,
            QString("name=oversized|filePath=%1|reason=file is larger than %2 bytes")
                .arg(files.oversizedCert)
                .arg(CertManager::MaxPemFileBytes) }));
    EXPECT_TRUE(logged(4849).isEmpty());
}

TEST_F(CertManagerTest, ReloadsAfterAnAcceptedWrite)
{
    freshTable(CertsPath, R"({"certs":[]})");
    store->registerValidator(CertsPath, new CertsValidator(database.get()));
    CertManager manager;
    manager.setup(database.get());
    // Registration already delivers the stored value, which is the empty list at this point.
    store->addListener(&manager);
    EXPECT_TRUE(manager.certificateNames().isEmpty());

    QString error;
    ASSERT_TRUE(store->setConfiguration(CertsPath, certs({ good("web"), good("api") }), "", &error));
    // Listeners are called before setConfiguration returns, so the new names can be checked
    // without waiting.
    EXPECT_EQ(manager.certificateNames(), (QStringList { "api", "web" }));
    // A refused write does not reach the listeners, so the manager keeps the certificates it had.
    ASSERT_FALSE(store->setConfiguration(CertsPath, certs({ good("None") }), "", &error));
    EXPECT_EQ(manager.certificateNames(), (QStringList { "api", "web" }));
}

TEST_F(CertManagerTest, SslValidatorAsksTheManager)
{
    freshTable(CertsPath,
        QString(R"({"certs":[{"name":"web","cert":"%1","key":"%2"}]})")
            .arg(Files::get().made.certPath, Files::get().made.keyPath));
    CertManager manager;
    manager.setup(database.get());
    vek::rest::SslValidator validator(&manager);
    // A disabled setting may carry an empty certificate name, but the "cert" key itself has to be
    // present even then.
    vek::test::checkRows(validator,
        {
            { "known certificate", { { "enabled", true }, { "cert", "web" } }, "" },
            { "unknown certificate", { { "enabled", true }, { "cert", "api" } }, "INVALID_PARAMETERS" },
            { "disabled, empty name", { { "enabled", false }, { "cert", "" } }, "" },
            { "disabled, no cert", { { "enabled", false } }, "INVALID_PARAMETERS" },
            { "enabled as text", { { "enabled", "true" }, { "cert", "api" } }, "INVALID_PARAMETERS" },
        });
}

} // namespace
