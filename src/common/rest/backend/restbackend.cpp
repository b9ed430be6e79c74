#include "common/rest/backend/restbackend.h"

#include "common/base/clock.h"
#include "common/base/commonfunctions.h"
#include "common/log/debugtext.h"
#include "common/log/log.h"
#include "common/log/logcompression.h"
#include "common/rest/backend/restserver.h"
#include "common/rest/certmanager.h"
#include "common/workflow/baseworkflow.h"
#include "common/workflow/workflowmanager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRandomGenerator64>
#include <QSaveFile>
#include <QSettings>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vek::rest {

namespace {

const QString TemplatePath = QStringLiteral(":/restconfig.tpl");
constexpr int PidFileAttempts = 10;
constexpr int RotationPidFileAttempts = 5;
constexpr int RenameRetries = 5;
constexpr int ReopenRetries = 10;
constexpr int RollbackRetries = 10;
constexpr int RandomNameAttempts = 10;
constexpr int ArchivesKept = 30;

const QStringList StrictCacheRoutes = {
    QStringLiteral("/admin/config/(\\w+)"),
    QStringLiteral("/admin/user"),
    QStringLiteral("/admin/user/(\\d+)"),
    QStringLiteral("/admin/audit/(\\w+)"),
    QStringLiteral("/admin/userrights"),
    QStringLiteral("/admin/userdirectory"),
    QStringLiteral("/admin/userdirectory/(\\d+)"),
    QStringLiteral("/admin/role"),
    QStringLiteral("/admin/role/(\\d+)"),
    QStringLiteral("/user"),
};

const QString InternalLocation = QStringLiteral("location ~ \"^/_$\" {\n\t\t\tallow 127.0.0.1;\n\t\t\tdeny all;\n\t\t\t"
                                                "add_header Cache-Control no-cache;\n\t\t\tcontent_by_lua_file "
                                                "%RESOURCEHANDLER_PATH%;\n\t\t}");

const QString BlockedTemplate
    = QStringLiteral("location ~ \"^%URL%$\" {%LIMIT% %ACCESSLOG% %RESP_BODY%\n\t\t\treturn 500;"
                     "\n\t\t\t%HEADERS%\n\t\t\tcontent_by_lua_file %RESOURCEHANDLER_PATH%;"
                     "\n\t\t}\n\n\t\t");

const QString MethodTemplate = QStringLiteral(
    "location ~ \"^%URL%$\" {%LIMIT% %ACCESSLOG% %RESP_BODY%\n\t\t\tif ( $request_method !~ ^(%METHOD%)$ ) {\n\t\t\t\t"
    "return 404;\n\t\t\t}\n\t\t\t%HEADERS%\n\t\t\tcontent_by_lua_file %RESOURCEHANDLER_PATH%;\n\t\t}\n\n\t\t");

QString bodyFilter(const QString &name)
{
    return QStringLiteral("\n\t\t\tset $%1_id \"\";\n\t\t\tbody_filter_by_lua_block {\n\t\t\t\tngx.ctx.buffered = "
                          "(ngx.ctx.buffered or \"\") .. ngx.arg[1]\n\t\t\t\tif ngx.arg[2] then\n\t\t\t\t\t"
                          "ngx.ctx.buffered = string.sub(ngx.ctx.buffered, 1, 5000)\n\t\t\t\tend\n\t\t\t\tlocal "
                          "brief_%1_id = string.gsub(ngx.ctx.buffered, \"%\\x22\", \"\")\n\t\t\t\tlocal resp_%1_id = "
                          "brief_%1_id:match('^{%1_id:([a-f0-9]+)')\n\t\t\t\tif resp_%1_id then\n\t\t\t\t\t"
                          "ngx.var.%1_id = \"%1_id\" .. \":\" .. resp_%1_id\n\t\t\t\tend\n\t\t\t}\n\t\t\t")
        .replace(QStringLiteral("%1"), name);
}

QString limitLine(const QString &zone)
{
    return QStringLiteral("\n\t\t\tlimit_req zone=%1;\n\t\t\t").arg(zone);
}

QString zoneLine(const QString &zone, qint64 rate, const char *unit)
{
    return QStringLiteral("limit_req_zone $binary_remote_addr zone=%1:10m rate=%2r/%3;")
        .arg(zone, QString::number(rate), QLatin1String(unit));
}

// One location of a trigger URL; logPath is already escaped for nginx.
QString locationBlock(
    const QString &url, const QStringList &methods, bool blocked, qint64 login, qint64 scan, const QString &logPath)
{
    const bool isScan = url == QLatin1String("/(file|process)") || url == QLatin1String("/file/sync");
    QString limit;
    if (url == QLatin1String("/stat/info/export"))
        limit = limitLine(QStringLiteral("max_export_request"));
    else if (url == QLatin1String("/login") && login >= 1)
        limit = limitLine(QStringLiteral("max_login_request"));
    else if (isScan && scan >= 1)
        limit = limitLine(QStringLiteral("max_scan_request"));
    else if (url == QLatin1String("/pincode/test"))
        limit = limitLine(QStringLiteral("max_pincode_test_request burst=2 nodelay"));
    QString accessLog;
    QString body;
    if (url == QLatin1String("/file/batch")) {
        accessLog = QStringLiteral("\n\t\t\taccess_log \"%1\" message_log_file_batch;\n\t\t\t").arg(logPath);
        body = bodyFilter(QStringLiteral("batch"));
    } else if (isScan) {
        accessLog = QStringLiteral("\n\t\t\taccess_log \"%1\" message_log_file;\n\t\t\t").arg(logPath);
        body = bodyFilter(QStringLiteral("data"));
    }
    const QString headers = StrictCacheRoutes.contains(url)
        ? QStringLiteral("more_set_headers 'Cache-Control: no-cache, no-store';\n\t\t\tmore_set_headers "
                         "'Pragma: no-cache';\n\t\t\tmore_set_headers 'Expires: 0';")
        : QStringLiteral("more_set_headers 'Cache-Control: no-cache';");
    QString block = blocked ? BlockedTemplate : MethodTemplate;
    block.replace(QStringLiteral("%LIMIT%"), limit);
    block.replace(QStringLiteral("%ACCESSLOG%"), accessLog);
    block.replace(QStringLiteral("%RESP_BODY%"), body);
    block.replace(QStringLiteral("%URL%"), url);
    block.replace(QStringLiteral("%METHOD%"), methods.join(QLatin1Char('|')));
    block.replace(QStringLiteral("%HEADERS%"), headers);
    return block;
}

QString listenValue(const QHostAddress &address, quint16 port, const QString &tlsMarker)
{
    const QString number = QString::number(port);
    if (address == QHostAddress(QHostAddress::Any))
        return QStringLiteral("%1 %2; listen [::]:%1 %2").arg(number, tlsMarker);
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return QStringLiteral("[%1]:%2 %3").arg(address.toString(), number, tlsMarker);
    return QStringLiteral("%1:%2 %3").arg(address.toString(), number, tlsMarker);
}

qint64 rateLimit(const QSettings &settings, const QString &key)
{
    bool ok = false;
    const qint64 value = settings.value(key).toLongLong(&ok);
    return ok ? value : 0;
}

} // namespace

RestBackend::RestBackend(RestServer *restServer, workflow::WorkflowManager *workflowManager, CertManager *certManager,
    const Settings &settings, const Clock *clock)
    : restServer(restServer)
    , packageName(settings.packageName)
    , workflowManager(workflowManager)
    , certManager(certManager)
    , restAddress(settings.restAddress)
    , httpsEnabled(settings.httpsEnabled)
    , certificateName(settings.certificateName)
    , restPort(settings.restPort)
    , restSocketPath(settings.restSocketPath)
    , welcomeWizard(settings.welcomeWizard)
    , migrationPending(settings.migrationPending)
    , nginxPrefix(settings.nginxPrefix.endsWith(QLatin1Char('/')) ? settings.nginxPrefix
                                                                  : settings.nginxPrefix + QLatin1Char('/'))
    , nginxDirectory(settings.nginxDirectory)
    , pidDirectory(settings.pidDirectory)
    , runtimeDirectory(settings.runtimeDirectory)
    , includedRestConfig(settings.includedRestConfig)
    , staticContentPath(settings.staticContentPath)
    , nginxLogFile(settings.nginxLogFile)
    , nginxLogRotation(settings.nginxLogRotation)
    , clock(clock ? clock : Clock::system())
{
    setObjectName(QStringLiteral("RestBackend"));
    connect(this, &RestBackend::reloadConfig_signal, this, &RestBackend::reloadConfig_slot, Qt::QueuedConnection);
    connect(this, &RestBackend::reloadConfigWhenMigrationDone_signal, this,
        &RestBackend::reloadConfigWhenMigrationDone_slot, Qt::QueuedConnection);
    connect(this, &RestBackend::reloadConfigAndResetRestrictedUrl_signal, this,
        &RestBackend::reloadConfigAndResetRestrictedUrl_slot, Qt::QueuedConnection);
    connect(this, &RestBackend::compressFinished_signal, this, &RestBackend::handleCompressResult_slot,
        Qt::QueuedConnection);
}

RestBackend::~RestBackend()
{
    if (compressWorker.joinable())
        compressWorker.join();
}

void RestBackend::setPeriods(const Periods &newPeriods)
{
    periods = newPeriods;
}

QString RestBackend::pidFilePath() const
{
    return pidDirectory + QStringLiteral("/%PACKAGE%-nginx.pid").replace(QStringLiteral("%PACKAGE%"), packageName);
}

QString RestBackend::configFilePath() const
{
    return QDir(runtimeDirectory).filePath(QStringLiteral("nginx.conf"));
}

QString RestBackend::certificateFilePath() const
{
    return QDir(runtimeDirectory).absoluteFilePath(QStringLiteral("https_cert.pem"));
}

QString RestBackend::keyFilePath() const
{
    return QDir(runtimeDirectory).absoluteFilePath(QStringLiteral("https_key.pem"));
}

qint64 RestBackend::frontendPid() const
{
    return runningPid.load();
}

void RestBackend::setRestrictedUrls(const QStringList &urls)
{
    QMutexLocker lock(&restrictedUrlsMutex);
    restrictedUrls = urls;
}

QStringList RestBackend::currentRestrictedUrls() const
{
    QMutexLocker lock(&restrictedUrlsMutex);
    return restrictedUrls;
}

QString RestBackend::readConfigTemplate()
{
    QFile file(TemplatePath);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    VEK_LOG_DEBUG(54, "common.base", "Opened REST config file template", { "filename", file.fileName() });
    return QString::fromLatin1(file.readAll());
}

void RestBackend::generateConfig()
{
    const QString text = renderConfig();
    writeConfig(text.toUtf8());
}

void RestBackend::writeTlsFiles()
{
    if (!certManager)
        setExceptionAndThrow(new ConfigException(QStringLiteral("Certificate manager missing")));
    const QString certPath = certificateFilePath();
    const QString keyPath = keyFilePath();
    const std::shared_ptr<const CertManager::Certificate> certificate = certManager->certificate(certificateName);
    // Serving plain HTTP where HTTPS was asked for would send credentials in clear text.
    if (!certificate) {
        VEK_LOG_WARNING(
            2910, "common.rest", "Invalid certificate name, not enabling HTTPS", { "certName", certificateName });
        setExceptionAndThrow(new ConfigException(QStringLiteral("Invalid certificate name '%1'").arg(certificateName)));
    }
    VEK_LOG_DEBUG(2911, "common.base", "Writing SSL certificate to file", { "filename", certPath });
    QByteArray chain;
    for (const QSslCertificate &element : certificate->chain)
        chain += element.toPem();
    if (!writeFile(certPath, chain)) {
        setExceptionAndThrow(
            new ConfigException(QStringLiteral("Can not write certificate to file '%1'").arg(certPath)));
    }
    VEK_LOG_DEBUG(2904, "common.base", "Writing SSL key to file", { "filename", keyPath });
    if (!writeFile(keyPath, certificate->privateKey))
        setExceptionAndThrow(new ConfigException(QStringLiteral("Can not write SSL key to file '%1'").arg(keyPath)));
}

QString RestBackend::renderConfig()
{
    // 1. The template.
    QString config = readConfigTemplate();
    if (config.isEmpty()) {
        setExceptionAndThrow(new ConfigException(
            QStringLiteral("Can not read REST server configuration template from file '%1'").arg(TemplatePath)));
    }
    QString tlsMarker;
    QString hstsHeader;

    // 2. TLS.
    if (httpsEnabled) {
        writeTlsFiles();
        const QString certPath = certificateFilePath();
        const QString keyPath = keyFilePath();
        config.replace(QStringLiteral("%SSL_CERTIFICATES%"),
            QStringLiteral("ssl_certificate \"%1\"; ssl_certificate_key \"%2\";").arg(certPath, keyPath));
        config.replace(QStringLiteral("%SSL_PROTOCOL%"), QStringLiteral("ssl_protocols TLSv1.2;"));
        config.replace(QStringLiteral("%SSL_CIPHER_ON%"), QStringLiteral("ssl_prefer_server_ciphers on;"));
        config.replace(QStringLiteral("%SSL_CIPHER%"), QStringLiteral("ssl_ciphers HIGH:!aNULL:!MD5;"));
        tlsMarker = QStringLiteral("ssl");
        hstsHeader
            = QStringLiteral("more_set_headers 'Strict-Transport-Security: max-age=31536000; includeSubDomains';");
    }

    // 3. Security headers.
    config.replace(QStringLiteral("%HSTS_HEADER%"), hstsHeader);
    config.replace(QStringLiteral("%NOSNIFF%"), QStringLiteral("add_header X-Content-Type-Options nosniff;"));
    config.replace(QStringLiteral("%XSS%"), QStringLiteral("add_header X-XSS-Protection \"%1\";").arg("1; mode=block"));
    config.replace(QStringLiteral("%REFERRER%"),
        QStringLiteral("add_header Referrer-Policy \"%1\";").arg("no-referrer, strict-origin-when-cross-origin"));

    // 4. No TLS.
    if (tlsMarker.isEmpty()) {
        for (const char *name : { "%SSL_CERTIFICATES%", "%SSL_PROTOCOL%", "%SSL_CIPHER_ON%", "%SSL_CIPHER%" })
            config.replace(QLatin1String(name), QString());
    }

    // 5. Listen value.
    config.replace(QStringLiteral("%REST_ADDRESS%"), listenValue(restAddress, restPort, tlsMarker));

    // 6. Process settings.
    QString logPath = nginxLogFile;
    logPath.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    config.replace(QStringLiteral("%REST_PID%"), QLatin1Char('"') + pidFilePath() + QLatin1Char('"'));
    config.replace(QStringLiteral("%REST_USER%"), packageName.mid(1));
    config.replace(QStringLiteral("%REST_LOCK%"), QStringLiteral("nginx.lock"));
    config.replace(QStringLiteral("%CLIENT_BODY_TEMP_PATH%"), QStringLiteral("client-body"));
    config.replace(QStringLiteral("%LOG_LOCATION%"), logPath);
    config.replace(QStringLiteral("%PROXY_TEMP_PATH%"), QDir(runtimeDirectory).filePath(QStringLiteral("proxy_temp")));
    config.replace(QStringLiteral("%WORKER_COUNT%"), QStringLiteral("1"));

    // 7. Trigger table, ordered by URL.
    QMap<QString, QStringList> triggers;
    const QList<workflow::BaseWorkflow *> workflows = workflowManager->allWorkflows();
    for (const workflow::BaseWorkflow *workflow : workflows) {
        if (!workflow->method().isEmpty() && !workflow->url().isEmpty())
            triggers[workflow->url()].append(workflow->method());
    }
    qDeleteAll(workflows);

    // 8. Rate limits.
    const QSettings rateLimits(
        QDir(nginxDirectory).filePath(QStringLiteral("nginx_rate_limit.ini")), QSettings::IniFormat);
    const qint64 login = rateLimit(rateLimits, QStringLiteral("max_login_request"));
    const qint64 scan = rateLimit(rateLimits, QStringLiteral("max_scan_request"));
    config.replace(
        QStringLiteral("%MAX_PINCODE_TEST_REQUEST%"), zoneLine(QStringLiteral("max_pincode_test_request"), 3, "m"));
    config.replace(QStringLiteral("%MAX_EXPORT_REQUEST%"), zoneLine(QStringLiteral("max_export_request"), 500, "s"));
    config.replace(QStringLiteral("%MAX_LOGIN_REQUEST%"),
        login >= 1 ? zoneLine(QStringLiteral("max_login_request"), login, "m") : QString());
    config.replace(QStringLiteral("%MAX_SCAN_REQUEST%"),
        scan >= 1 ? zoneLine(QStringLiteral("max_scan_request"), scan, "m") : QString());

    // 9. Locations.
    const QStringList restricted = currentRestrictedUrls();
    QString locations = InternalLocation;
    for (auto trigger = triggers.cbegin(); trigger != triggers.cend(); ++trigger) {
        const bool blocked = !restricted.isEmpty() && !restricted.contains(trigger.key());
        locations += locationBlock(trigger.key(), trigger.value(), blocked, login, scan, logPath);
    }

    // 10. Final replacements.
    config.replace(QStringLiteral("%RESOURCES%"), locations);
    config.replace(QStringLiteral("%RESOURCEHANDLER_PATH%"), QStringLiteral("resource/resourcehandler.raw"));
    config.replace(QStringLiteral("%RESTRICTHANDLER_PATH%"), QStringLiteral("resource/restrict.raw"));
    config.replace(QStringLiteral("%NGINX_SERVER_ROOT%"), QStringLiteral("html"));
    config.replace(QStringLiteral("%INCLUDED_CONFIG_LOCATION%"), includedRestConfig);
    config.replace(
        QStringLiteral("%INCLUDED_CONFIG_LOCATION%"), QLatin1Char('"') + nginxDirectory + QStringLiteral("/*.conf\""));
    config.replace(QStringLiteral("%INCLUDED_CORE_CONFIG_STATUS%"),
        QLatin1Char('"') + nginxDirectory + QStringLiteral("/built-in/*.conf\""));
    config.replace(QStringLiteral("%PACKAGE%"), packageName);
    if (staticContentPath.isEmpty()) {
        config.replace(QStringLiteral("%STATIC_CONTENT_PATH%"), QStringLiteral("return 302 /"));
        config.replace(QStringLiteral("%ENGINE_ASSETS_PATH%"), QStringLiteral("return 302 /"));
    } else {
        config.replace(QStringLiteral("%STATIC_CONTENT_PATH%"), QStringLiteral("alias '%1'").arg(staticContentPath));
        config.replace(QStringLiteral("%ENGINE_ASSETS_PATH%"),
            QStringLiteral("alias '%1'").arg(staticContentPath + QStringLiteral("/engine-assets")));
    }
    config.replace(QStringLiteral("%WELCOME_WIZARD%"),
        welcomeWizard && restricted.isEmpty() ? QStringLiteral("rewrite ^/(index.html)?$ /welcome/;")
                                              : QStringLiteral("rewrite ^/welcome/(index.html)?$ /;"));
    return config;
}

void RestBackend::writeConfig(const QByteArray &data)
{
    // Written aside and renamed into place, so nginx never reads a half-written file.
    const QString path = configFilePath();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        setExceptionAndThrow(
            new ConfigException(QStringLiteral("Can not write REST server configuration to file '%1'").arg(path)));
    }
    VEK_LOG_DEBUG(52, "common.base", "Opened target config file", { "filename", path });
    file.write(data);
    if (!file.commit()) {
        setExceptionAndThrow(
            new ConfigException(QStringLiteral("Can not write REST server configuration to file '%1'").arg(path)));
    }
    VEK_LOG_INFO(53, "common.base", "REST config written", { "restPort", QString::number(restPort) },
        { "restHost", restAddress.toString() }, { "restSocketPath", restSocketPath });
}

bool RestBackend::writeFile(const QString &path, const QByteArray &data)
{
    // Created owner-only in one step and never through a link: the key must not be readable even briefly.
    const QByteArray native = QFile::encodeName(path);
    ::unlink(native.constData());
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        VEK_LOG_WARNING(2905, "common.rest", "Can not open file for writing", { "filePath", path },
            { "error", QString::number(errno) });
        return false;
    }
    qsizetype written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    const int error = errno;
    ::close(fd);
    if (written != data.size()) {
        VEK_LOG_WARNING(2906, "common.rest", "Can not write data to file", { "filePath", path },
            { "error", QString::number(error) });
        return false;
    }
    return true;
}

// Supervision.

QString RestBackend::nginxProgram() const
{
    return QStringLiteral("%1/nginx").arg(nginxDirectory);
}

QStringList RestBackend::nginxArguments() const
{
    return { QStringLiteral("-p"), QDir::toNativeSeparators(nginxPrefix), QStringLiteral("-c"),
        QDir::toNativeSeparators(configFilePath()) };
}

QProcessEnvironment RestBackend::childEnvironment() const
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("LUA_PATH"), QStringLiteral("%1resource/?.raw").arg(nginxPrefix));
    environment.insert(QStringLiteral("LUA_CPATH"), QStringLiteral("%1/?.so").arg(nginxDirectory));
    environment.insert(QStringLiteral("BACKEND_REST_SOCKET_PORT"), QString::number(restServer->serverPort()));
    environment.insert(QStringLiteral("BACKEND_REST_SOCKET"), QHostAddress(QHostAddress::LocalHost).toString());
    return environment;
}

QString RestBackend::resourceDirectory() const
{
    return QStringLiteral("%1resource").arg(nginxPrefix);
}

void RestBackend::prepare()
{
    startFrontend();
    if (nginxLogRotation) {
        rotationDay = clock->now().toLocalTime().date();
        rotationTimer = new QTimer(this);
        connect(rotationTimer, &QTimer::timeout, this, &RestBackend::checkRotationDay);
        rotationTimer->start(periods.rotationCheckMs);
    }
}

void RestBackend::finalize()
{
    stopFrontend();
    delete rotationTimer;
    rotationTimer = nullptr;
    if (compressWorker.joinable())
        compressWorker.join();
}

void RestBackend::failWith(Exception *exception)
{
    try {
        setExceptionAndThrow(exception);
    } catch (const Exception &) {
        quit();
    }
}

template <typename Work> void RestBackend::guarded(Work &&work)
{
    // A failure ends the thread; nothing is thrown through the event loop.
    try {
        work();
    } catch (const Exception &e) {
        if (!exception())
            failWith(e.clone());
        quit();
    }
}

void RestBackend::startFrontend()
{
    generateConfig();
    delete frontendProcess; // a process stopped before is still held
    frontendProcess = new QProcess(this);
    frontendProcess->setProgram(nginxProgram());
    frontendProcess->setArguments(nginxArguments());
    frontendProcess->setProcessEnvironment(childEnvironment());
    frontendProcess->setStandardInputFile(QProcess::nullDevice());
    frontendProcess->setStandardOutputFile(QProcess::nullDevice());
    // A group of its own, so that the workers a killed master leaves behind can be ended with it.
    frontendProcess->setChildProcessModifier([] { ::setpgid(0, 0); });
    connect(frontendProcess, &QProcess::finished, this, &RestBackend::handleFrontendFinished_slot);
    frontendProcess->start(QIODevice::ReadOnly);
    if (!frontendProcess->waitForStarted(periods.commandTimeoutMs)) {
        setExceptionAndThrow(
            new Exception(QStringLiteral("Can not start REST frontend: %1").arg(frontendProcess->errorString())));
    }
    processGroup = frontendProcess->processId();
    runningPid = processGroup;
}

void RestBackend::killProcessGroup(int signal)
{
    if (processGroup > 0)
        ::kill(pid_t(-processGroup), signal);
}

void RestBackend::removeTlsFiles()
{
    QFile::remove(certificateFilePath());
    QFile::remove(keyFilePath());
}

void RestBackend::handleFrontendFinished_slot(int exitCode, QProcess::ExitStatus)
{
    runningPid = 0;
    // The workers of a master that was killed stay behind in its group.
    killProcessGroup(SIGKILL);
    processGroup = 0;
    removeTlsFiles();
    const QByteArray output = frontendProcess ? frontendProcess->readAllStandardError().trimmed() : QByteArray();
    if (!output.isEmpty())
        VEK_LOG_ERROR(2913, "common.rest", "REST frontend error output", { "error", Log::debugText(output) });
    failWith(new Exception(QStringLiteral("REST frontend stopped, exitCode: '%1'").arg(exitCode)));
}

int RestBackend::runControlCommand(const QString &signal, const QString &workingDirectory, QByteArray *standardError)
{
    QProcess command;
    command.setProgram(nginxProgram());
    command.setArguments(nginxArguments() << QStringLiteral("-s") << signal);
    command.setProcessEnvironment(childEnvironment());
    if (!workingDirectory.isEmpty())
        command.setWorkingDirectory(workingDirectory);
    command.start(QIODevice::ReadWrite);
    const bool finished = command.waitForFinished(periods.commandTimeoutMs);
    if (!finished) {
        command.kill();
        command.waitForFinished(periods.commandTimeoutMs);
    }
    if (standardError)
        *standardError = command.readAllStandardError();
    if (!finished || command.exitStatus() != QProcess::NormalExit)
        return -1;
    return command.exitCode();
}

bool RestBackend::waitForPidFile(int attempts, qint32 logId, const char *message)
{
    const QString pidFile = pidFilePath();
    for (int attempt = 0; attempt < attempts && !QFile::exists(pidFile); ++attempt) {
        QThread::msleep(ulong(periods.pidWaitMs));
        VEK_LOG_DEBUG(logId, "common.rest", message, { "path", pidFile });
    }
    return QFile::exists(pidFile);
}

void RestBackend::reloadConfig_slot()
{
    guarded([this] {
        if (!frontendProcess) {
            startFrontend();
            return;
        }
        if (waitForPidFile(PidFileAttempts, 2907, "Waiting for PID file creation")) {
            VEK_LOG_INFO(2909, "common.rest", "Reloading Nginx configuration");
            generateConfig();
            // nginx checks the new configuration before it signals the master; a refused one leaves the
            // old configuration in force, which the administrator must learn of.
            QByteArray error;
            const int exitCode = runControlCommand(QStringLiteral("reload"), QString(), &error);
            if (exitCode != 0) {
                VEK_LOG_ERROR(2912, "common.rest", "Nginx refused to reload its configuration",
                    { "exitCode", QString::number(exitCode) }, { "error", Log::debugText(error) });
            }
            return;
        }
        VEK_LOG_INFO(2908, "common.rest", "Pid file was not created, restarting Nginx", { "pidfile", pidFilePath() });
        stopFrontend();
        startFrontend();
    });
}

void RestBackend::reloadConfigWhenMigrationDone_slot()
{
    migrationPending = false;
    reloadConfig_slot();
}

void RestBackend::reloadConfigAndResetRestrictedUrl_slot()
{
    setRestrictedUrls({});
    reloadConfig_slot();
}

void RestBackend::stopFrontend()
{
    VEK_LOG_DEBUG(901, "common.rest", "Terminating frontend process");
    if (!frontendProcess)
        return;
    disconnect(frontendProcess, &QProcess::finished, this, &RestBackend::handleFrontendFinished_slot);
    if (frontendProcess->state() != QProcess::NotRunning) {
        const QStringList arguments = nginxArguments() << QStringLiteral("-s") << QStringLiteral("quit");
        VEK_LOG_DEBUG(2302, "common.rest", "Trying to stop frontend via command line argument",
            { "workdir", resourceDirectory() }, { "path", nginxProgram() }, { "args", Log::debugText(arguments) });
        runControlCommand(QStringLiteral("quit"), resourceDirectory(), nullptr);
        VEK_LOG_DEBUG(902, "common.rest", "Waiting for frontend process to finish");
        frontendProcess->waitForFinished(periods.stopWaitMs);
    }
    if (frontendProcess->state() != QProcess::NotRunning) {
        VEK_LOG_DEBUG(903, "common.rest", "Force terminating frontend process");
        killProcessGroup(SIGTERM);
        if (!frontendProcess->waitForFinished(periods.stopWaitMs)) {
            VEK_LOG_DEBUG(904, "common.rest", "Force killing frontend process");
            killProcessGroup(SIGKILL);
            frontendProcess->waitForFinished(periods.stopWaitMs);
        }
    }
    killProcessGroup(SIGKILL);
    processGroup = 0;
    runningPid = 0;
    // The key must not outlive the server that uses it, however the server ended.
    removeTlsFiles();
}

// Log rotation.

void RestBackend::checkRotationDay()
{
    const QDate today = clock->now().toLocalTime().date();
    if (today == rotationDay)
        return;
    rotationDay = today;
    rotateNginxLog_slot();
}

void RestBackend::rotateNginxLog_slot()
{
    const QString &log = nginxLogFile;
    // 1. Nothing to rotate.
    if (!QFile::exists(log)) {
        VEK_LOG_INFO(3858, "common.rest", "Cancel nginx log rotation, log file does not exit", { "path", log });
        return;
    }
    // 2. nginx must run to reopen its log.
    if (!waitForPidFile(RotationPidFileAttempts, 3843, "Rotating nginx log, waiting for PID file creation")) {
        VEK_LOG_INFO(
            3844, "common.rest", "Cancel nginx log rotation, Pid file was not created", { "pidfile", pidFilePath() });
        return;
    }
    // 3. Names of the day, or a random variant when taken.
    const QString base = rotationBase();
    if (base.isEmpty())
        return;
    const QString rotated = base + QStringLiteral(".log");
    const QString archive = base + QStringLiteral(".gz");
    // 4. Move the log aside; nginx keeps writing to it until it reopens.
    bool renamed = QFile::rename(log, rotated);
    for (int retry = 0; !renamed && retry < RenameRetries; ++retry) {
        VEK_LOG_DEBUG(3846, "common.rest", "Failed to rename nginx log, retrying", { "original path", log },
            { "new path", rotated });
        QThread::msleep(ulong(periods.rotationRetryMs));
        renamed = QFile::rename(log, rotated);
    }
    if (!renamed) {
        VEK_LOG_WARNING(3847, "common.rest", "Failed to rotate nginx log, failed to rename", { "original path", log },
            { "new path", rotated });
        return;
    }
    // 5. A new log, born now.
    touchCreationTime(log);
    if (!QFile::exists(log)) {
        VEK_LOG_DEBUG(3848, "common.rest",
            "Rotating nginx log, failed to re-create log by WinAPI, try to reopen by nginx process", { "path", log });
    }
    // 6. nginx reopens its logs.
    QByteArray error;
    int exitCode = runControlCommand(QStringLiteral("reopen"), QString(), &error);
    for (int retry = 0; exitCode != 0 && retry < ReopenRetries; ++retry) {
        VEK_LOG_DEBUG(3849, "common.rest", "Failed to reopen nginx log, retrying", { "error", Log::debugText(error) });
        exitCode = runControlCommand(QStringLiteral("reopen"), QString(), &error);
    }
    // 7. Compress off the thread.
    if (exitCode == 0 && QFile::exists(log)) {
        VEK_LOG_DEBUG(3853, "common.rest", "Rotating nginx log, reopen log successfully");
        startCompression(rotated, archive);
        return;
    }
    VEK_LOG_WARNING(
        3850, "common.rest", "Failed to rotate nginx log, failed to reopen log", { "error", Log::debugText(error) });
    rollBackRotation(rotated);
}

QString RestBackend::rotationBase() const
{
    const QString &log = nginxLogFile;
    const QString day = clock->now().toLocalTime().date().toString(QStringLiteral("yyyyMMdd"));
    QString base = QStringLiteral("%1-%2").arg(log, day);
    const auto taken = [&base] {
        return QFile::exists(base + QStringLiteral(".log")) || QFile::exists(base + QStringLiteral(".gz"));
    };
    for (int attempt = 0; attempt < RandomNameAttempts && taken(); ++attempt)
        base = QStringLiteral("%1-%2-%3").arg(log, day).arg(QRandomGenerator64::global()->bounded(1000));
    if (taken()) {
        VEK_LOG_WARNING(3845, "common.rest", "Failed to rotate nginx log, cannot find new name for rotated log",
            { "path", base + QStringLiteral(".log") });
        return QString();
    }
    return base;
}

void RestBackend::startCompression(const QString &rotated, const QString &archive)
{
    if (compressWorker.joinable())
        compressWorker.join();
    compressArchive = archive;
    compressRotated = rotated;
    compressWorker = std::thread([this, rotated, archive] {
        const bool ok = Log::compressRotatedLog(rotated, archive);
        emit compressFinished_signal(ok ? 0 : 1, QProcess::NormalExit);
    });
}

void RestBackend::rollBackRotation(const QString &rotated)
{
    const QString &log = nginxLogFile;
    // The log re-created for the reopen blocks the rename back; it is removed only while empty, so no line
    // nginx may have written is lost.
    if (QFileInfo(log).size() == 0)
        QFile::remove(log);
    bool restored = QFile::rename(rotated, log);
    for (int retry = 0; !restored && retry < RollbackRetries; ++retry) {
        VEK_LOG_DEBUG(3851, "common.rest", "Rollback nginx log rotation failed, retrying");
        QThread::msleep(ulong(periods.rotationRetryMs));
        restored = QFile::rename(rotated, log);
    }
    if (!restored) {
        VEK_LOG_DEBUG(3852, "common.rest", "Failed to rollback nginx rotation, failed to rename log",
            { "log path", log }, { "renamed path", rotated });
    }
}

void RestBackend::handleCompressResult_slot(int exitCode, QProcess::ExitStatus)
{
    const QString archive = compressArchive;
    const QString rotated = compressRotated;
    if (exitCode != 0) {
        VEK_LOG_WARNING(3854, "common.rest", "Failed to compress rotated log", { "path", rotated });
        if (!archive.isEmpty())
            QFile::remove(archive);
        return;
    }
    VEK_LOG_INFO(3855, "common.rest", "Nginx log rotation successfully", { "compressed file", archive });
    if (QFile::exists(rotated) && !QFile::remove(rotated))
        VEK_LOG_INFO(3856, "common.rest", "Cannot remove unused rotated log after compressed", { "path", rotated });
    const QFileInfo archiveInfo(archive);
    const int deleted = Log::keepNewestFiles(
        archiveInfo.absolutePath(), ArchivesKept, QStringLiteral("%1-*.gz").arg(QFileInfo(nginxLogFile).fileName()));
    if (deleted > 0)
        VEK_LOG_INFO(3857, "common.rest", "Cleanup old rotated log", { "deleted files", QString::number(deleted) });
}

} // namespace vek::rest
