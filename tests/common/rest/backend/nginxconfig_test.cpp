// The rendered nginx.conf against golden files in tests/data/rest/nginx, and nginx's own check of each
// rendering. Set VEK_UPDATE_GOLDEN=1 to rewrite the golden files after a deliberate change.
#include "nginxfixture.h"

#include "common/base/serviceregistry.h"
#include "common/rest/certmanager.h"
#include "common/workflow/blockregistry.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowmanager.h"

#include "fakes/memoryworkflowloader.h"
#include "fakes/recordingoutput.h"
#include "support/testcertificates.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

namespace {

using vek::rest::RestBackend;
using vek::test::NginxLayout;
using vek::test::RecordingOutput;

constexpr quint16 Port = 18443; // rendered only; nginx -t binds nothing
const QString GoldenDirectory = QStringLiteral(VEK_TEST_DATA_DIR "/rest/nginx");

// method, URL, in the order the factory hands them out.
const std::pair<const char *, const char *> Triggers[] = {
    { "POST", "/admin/user" },
    { "GET", "/stat/info/export" },
    { "GET", "/admin/user" },
    { "GET", "/admin/config/((?!skip$)\\\\w+)" },
    { "POST", "/login" },
    { "", "/no/method" },
    { "GET", "" },
    { "POST", "/(file|process)" },
    { "POST", "/file/batch" },
    { "POST", "/pincode/test" },
    { "POST", "/file/sync" },
    { "GET", "/admin/user" },
    { "GET", "/admin/config/(\\\\w+)" },
};

class NginxConfigTest : public ::testing::Test
{
protected:
    NginxConfigTest()
        : loader(QSharedPointer<vek::test::MemoryWorkflowLoader>::create())
    {
        log = RecordingOutput::install(Log::Debug);
    }

    void addWorkflows()
    {
        int number = 0;
        for (const auto &[method, url] : Triggers) {
            const QString path = QStringLiteral(":/workflows/w%1.workflow").arg(number++, 2, 10, QLatin1Char('0'));
            loader->add(path,
                QStringLiteral(R"({"triggers": {"rest": {"method": "%1", "url": "%2"}},
                    "blocks": {"start": {"type": "RestResponse", "transition": {}, "options": {}}}})")
                    .arg(QLatin1String(method), QLatin1String(url))
                    .toUtf8());
            paths << path;
        }
        // Never a location, whatever its trigger.
        loader->add(QStringLiteral(":/workflows/internal.workflow"),
            R"({"triggers": {"rest": {"method": "GET", "url": "/internal"}},
                "blocks": {"start": {"type": "RestResponse", "transition": {}, "options": {}}}})");
        paths << QStringLiteral(":/workflows/internal.workflow");
    }

    std::unique_ptr<RestBackend> backend(const RestBackend::Settings &settings)
    {
        factory = std::make_unique<vek::workflow::WorkflowFactory>(
            &services, &blocks, loader, paths, QMap<QString, QString>(), QMap<int, QStringList>());
        manager = std::make_unique<vek::workflow::WorkflowManager>(factory.get(), QVariantMap());
        return std::make_unique<RestBackend>(nullptr, manager.get(), &certManager, settings);
    }

    void addCertificate(const QString &name)
    {
        const auto certificates = vek::test::TestCertificates::make(layout.tmp.mkdir(QStringLiteral("certs")));
        QVariantMap entry { { QStringLiteral("name"), name }, { QStringLiteral("cert"), certificates.certPath },
            { QStringLiteral("key"), certificates.keyPath } };
        certManager.onConfig(
            QStringLiteral("/admin/config/certs"), { { QStringLiteral("certs"), QVariantList { entry } } });
        ASSERT_EQ(certManager.certificateNames(), QStringList { name });
    }

    NginxLayout layout;
    QSharedPointer<vek::test::MemoryWorkflowLoader> loader;
    QStringList paths;
    vek::workflow::BlockRegistry blocks;
    vek::ServiceRegistry services;
    vek::rest::CertManager certManager;
    std::unique_ptr<vek::workflow::WorkflowFactory> factory;
    std::unique_ptr<vek::workflow::WorkflowManager> manager;
    RecordingOutput *log = nullptr;
};

struct RenderRow
{
    const char *name;
    bool withWorkflows;
    const char *rateLimits; // content of nginx_rate_limit.ini, or null for none
    QStringList restricted;
    bool nginxAccepts; // also checked with nginx -t
    std::function<void(RestBackend::Settings &)> adjust;
};

void PrintTo(const RenderRow &row, std::ostream *out)
{
    *out << row.name;
}

class NginxRendering : public NginxConfigTest, public ::testing::WithParamInterface<RenderRow>
{
};

TEST_P(NginxRendering, MatchesGoldenFileAndNginxAcceptsIt)
{
    const RenderRow &row = GetParam();
    if (row.withWorkflows)
        addWorkflows();
    if (row.rateLimits)
        layout.tmp.writeFile(QStringLiteral("nginx/nginx_rate_limit.ini"), row.rateLimits);
    RestBackend::Settings settings = layout.settings(Port);
    settings.welcomeWizard = true;
    if (row.adjust)
        row.adjust(settings);
    if (settings.httpsEnabled)
        addCertificate(settings.certificateName);
    auto rest = backend(settings);
    rest->setRestrictedUrls(row.restricted);

    rest->generateConfig();

    const QString rendered = layout.renderedConfig();
    const QString golden = GoldenDirectory + QLatin1Char('/') + QLatin1String(row.name) + QStringLiteral(".conf");
    if (qEnvironmentVariableIntValue("VEK_UPDATE_GOLDEN") == 1) {
        QFile out(golden);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(rendered.toUtf8());
    }
    QFile expected(golden);
    ASSERT_TRUE(expected.open(QIODevice::ReadOnly)) << golden.toStdString();
    EXPECT_EQ(rendered.toStdString(), expected.readAll().toStdString());

    if (row.nginxAccepts) {
        QByteArray output;
        EXPECT_EQ(vek::test::checkWithNginx(layout, &output), 0) << output.toStdString();
    }
    ASSERT_TRUE(log->settle());
    EXPECT_TRUE(log->contains(53));
}

const RenderRow RenderRows[] = {
    { "http_no_rate_limit_file", true, nullptr, {}, true, nullptr },
    { "no_workflows", false, nullptr, {}, true, nullptr },
    { "rate_limits_set_any_address_static_content", true, "max_login_request=10\nmax_scan_request=20\n", {}, true,
        [](RestBackend::Settings &settings) {
            settings.restAddress = QHostAddress(QHostAddress::Any);
            settings.staticContentPath = QStringLiteral("/srv/static");
            settings.includedRestConfig = QStringLiteral("\"/srv/extra/*.conf\"");
            settings.restUser = QStringLiteral("nobody nogroup");
        } },
    { "rate_limits_off", true, "max_login_request=0\nmax_scan_request=many\n", {}, true, nullptr },
    { "restricted", true, nullptr, { QStringLiteral("/login"), QStringLiteral("/admin/user") }, true, nullptr },
    { "https_ipv6", true, nullptr, {}, true,
        [](RestBackend::Settings &settings) {
            settings.httpsEnabled = true;
            settings.certificateName = QStringLiteral("web");
            settings.restAddress = QHostAddress(QStringLiteral("::1"));
        } },
    // A path of another system's form: backslashes are doubled for nginx's quoted strings.
    { "log_path_with_backslashes", true, "max_scan_request=5\n", {}, false,
        [](RestBackend::Settings &settings) { settings.nginxLogFile = QStringLiteral("C:\\logs\\nginx.log"); } },
};

INSTANTIATE_TEST_SUITE_P(Table, NginxRendering, ::testing::ValuesIn(RenderRows),
    [](const ::testing::TestParamInfo<RenderRow> &info) { return std::string(info.param.name); });

// The TLS files are created owner-only and never through a link planted where they go.
TEST_F(NginxConfigTest, TlsFilesAreOwnerOnlyAndReplaceAPlantedLink)
{
    RestBackend::Settings settings = layout.settings(Port);
    settings.httpsEnabled = true;
    settings.certificateName = QStringLiteral("web");
    addCertificate(settings.certificateName);
    auto rest = backend(settings);
    const QString victim = layout.tmp.writeFile(QStringLiteral("victim"), "untouched");
    ASSERT_TRUE(QFile::link(victim, rest->keyFilePath()));

    rest->generateConfig();

    EXPECT_EQ(layout.tmp.readFile(QStringLiteral("victim")), "untouched");
    for (const QString &path : { rest->certificateFilePath(), rest->keyFilePath() }) {
        SCOPED_TRACE(path.toStdString());
        struct stat status
        {
        };
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0600u);
    }
    QFile key(rest->keyFilePath());
    ASSERT_TRUE(key.open(QIODevice::ReadOnly));
    EXPECT_EQ(key.readAll(), certManager.certificate(QStringLiteral("web"))->privateKey);
}

struct FailureRow
{
    const char *name;
    bool httpsEnabled;
    bool withCertManager;
    bool missingRuntimeDirectory;
    const char *message; // %1: the configuration file
    quint64 logId; // expected, or 0
};

void PrintTo(const FailureRow &row, std::ostream *out)
{
    *out << row.name;
}

class NginxRenderingFailure : public NginxConfigTest, public ::testing::WithParamInterface<FailureRow>
{
};

// A failed rendering raises a configuration error and leaves the previous nginx.conf and no TLS file.
TEST_P(NginxRenderingFailure, RaisesAndKeepsThePreviousConfig)
{
    const FailureRow &row = GetParam();
    addWorkflows();
    RestBackend::Settings settings = layout.settings(Port);
    settings.httpsEnabled = row.httpsEnabled;
    settings.certificateName = QStringLiteral("missing");
    if (row.missingRuntimeDirectory)
        settings.runtimeDirectory = layout.tmp.filePath(QStringLiteral("gone"));
    factory = std::make_unique<vek::workflow::WorkflowFactory>(
        &services, &blocks, loader, paths, QMap<QString, QString>(), QMap<int, QStringList>());
    manager = std::make_unique<vek::workflow::WorkflowManager>(factory.get(), QVariantMap());
    RestBackend rest(nullptr, manager.get(), row.withCertManager ? &certManager : nullptr, settings);
    layout.tmp.writeFile(QStringLiteral("run/nginx.conf"), "previous");

    EXPECT_THROW(rest.generateConfig(), vek::Exception);

    ASSERT_TRUE(rest.exception());
    EXPECT_TRUE(dynamic_cast<const vek::ConfigException *>(rest.exception()));
    EXPECT_EQ(rest.exception()->message(), QString::fromLatin1(row.message).arg(rest.configFilePath()));
    EXPECT_EQ(layout.tmp.readFile(QStringLiteral("run/nginx.conf")), "previous");
    EXPECT_FALSE(QFile::exists(rest.certificateFilePath()));
    EXPECT_FALSE(QFile::exists(rest.keyFilePath()));
    ASSERT_TRUE(log->settle());
    if (row.logId) {
        EXPECT_TRUE(log->contains(row.logId));
    }
    EXPECT_FALSE(log->contains(53));
}

const FailureRow FailureRows[] = {
    { "https_unknown_certificate", true, true, false, "Invalid certificate name 'missing'", 2910 },
    { "https_without_cert_manager", true, false, false, "Certificate manager missing", 0 },
    { "config_not_writable", false, true, true, "Can not write REST server configuration to file '%1'", 0 },
};

INSTANTIATE_TEST_SUITE_P(Table, NginxRenderingFailure, ::testing::ValuesIn(FailureRows),
    [](const ::testing::TestParamInfo<FailureRow> &info) { return std::string(info.param.name); });

} // namespace
