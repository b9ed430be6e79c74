/*
 * Builds the nginx configuration as text and puts it on disk, together with the certificate and
 * key it refers to. generateConfig drives the work: renderConfig loads a template and fills its
 * percent-sign markers step by step from settings, workflows and the restricted URL list, then
 * writeConfig stores the result. The order of replacements matters, because text inserted by one
 * step can carry markers that a later step fills. Errors leave through setExceptionAndThrow, so a
 * failure while rendering leaves the previous nginx.conf in place.
 */
#include "common/rest/backend/restbackend.h"

#include "common/log/log.h"
#include "common/rest/certmanager.h"
#include "common/workflow/baseworkflow.h"
#include "common/workflow/workflowmanager.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QSaveFile>
#include <QSettings>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vek::rest {

namespace {

const QString TemplatePath = QStringLiteral(":/restconfig.tpl");

// Compared with a workflow's url() as plain strings, not matched as patterns, so an entry must
// repeat the route text exactly, groups included. A route missing here gets only no-cache, which
// still lets a client store the response.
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

// nginx tests allow and deny in the order written, so loopback must be allowed before deny all
// catches the rest.
const QString InternalLocation = QStringLiteral("location ~ \"^/_$\" {\n\t\t\tallow 127.0.0.1;\n\t\t\tdeny all;\n\t\t\t"
                                                "add_header Cache-Control no-cache;\n\t\t\tcontent_by_lua_file "
                                                "%RESOURCEHANDLER_PATH%;\n\t\t}");

// nginx runs return before the content phase, so a request to such a location gets status 500 and
// the Lua handler is not reached. The pattern is quoted because braces in a regular expression
// would otherwise end the token.
const QString BlockedTemplate
    = QStringLiteral("location ~ \"^%URL%$\" {%LIMIT% %ACCESSLOG% %RESP_BODY%\n\t\t\treturn 500;"
                     "\n\t\t\t%HEADERS%\n\t\t\tcontent_by_lua_file %RESOURCEHANDLER_PATH%;"
                     "\n\t\t}\n\n\t\t");

// The method list becomes an anchored pattern: GET and POST give ^(GET|POST)$, so a PUT is
// answered with 404 before the Lua handler runs.
const QString MethodTemplate = QStringLiteral(
    "location ~ \"^%URL%$\" {%LIMIT% %ACCESSLOG% %RESP_BODY%\n\t\t\tif ( $request_method !~ ^(%METHOD%)$ ) {\n\t\t\t\t"
    "return 404;\n\t\t\t}\n\t\t\t%HEADERS%\n\t\t\tcontent_by_lua_file %RESOURCEHANDLER_PATH%;\n\t\t}\n\n\t\t");

// Produces a Lua filter that collects the response and copies the id at its start into an nginx
// variable. For the name data, a body starting {"data_id":"ab12" loses its quotes, matches as
// {data_id:ab12 and sets $data_id to data_id:ab12. The set line comes first because Lua can assign
// only to nginx variables that already exist. A body that starts differently leaves the variable
// empty.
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

// Declares a zone keyed by client address, so each address has its own allowance. For
// max_export_request, 500 and "s" the line ends in rate=500r/s.
QString zoneLine(const QString &zone, qint64 rate, const char *unit)
{
    return QStringLiteral("limit_req_zone $binary_remote_addr zone=%1:10m rate=%2r/%3;")
        .arg(zone, QString::number(rate), QLatin1String(unit));
}

// One location of a trigger URL; logPath is already escaped for nginx.
QString locationBlock(
    const QString &url, const QStringList &methods, bool blocked, qint64 login, qint64 scan, const QString &logPath)
{
    // Both scan URLs share one request zone, one log format and the data_id filter. The text is
    // compared literally, so the first is the pattern itself and not a path that it matches.
    const bool isScan = url == QLatin1String("/(file|process)") || url == QLatin1String("/file/sync");
    QString limit;
    // At most one limit applies to a location. The login and scan limits use the same "at least 1"
    // test as the zone lines in renderConfig; if the two drifted apart, nginx would refuse a
    // limit_req whose zone is not declared. For the PIN test, the burst options travel inside the
    // zone argument.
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
    // An access_log inside a location replaces the inherited one, so these requests are logged in
    // their own format. The format names must be defined elsewhere in the configuration, or nginx
    // rejects it.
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
    // The blocked template has no %METHOD% marker, so that replacement then finds nothing.
    // %RESOURCEHANDLER_PATH% is left standing on purpose for the last step of renderConfig.
    QString block = blocked ? BlockedTemplate : MethodTemplate;
    block.replace(QStringLiteral("%LIMIT%"), limit);
    block.replace(QStringLiteral("%ACCESSLOG%"), accessLog);
    block.replace(QStringLiteral("%RESP_BODY%"), body);
    block.replace(QStringLiteral("%URL%"), url);
    block.replace(QStringLiteral("%METHOD%"), methods.join(QLatin1Char('|')));
    block.replace(QStringLiteral("%HEADERS%"), headers);
    return block;
}

// Returns what stands between "listen" and the closing semicolon in the template. For any address,
// port 443 and the marker ssl, it gives "443 ssl; listen [::]:443 ssl", which opens a second
// directive for IPv6. An empty marker leaves a plain HTTP listener.
QString listenValue(const QHostAddress &address, quint16 port, const QString &tlsMarker)
{
    const QString number = QString::number(port);
    if (address == QHostAddress(QHostAddress::Any))
        return QStringLiteral("%1 %2; listen [::]:%1 %2").arg(number, tlsMarker);
    // An IPv6 address needs brackets, since its own colons could not be told from the one before
    // the port.
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return QStringLiteral("[%1]:%2 %3").arg(address.toString(), number, tlsMarker);
    return QStringLiteral("%1:%2 %3").arg(address.toString(), number, tlsMarker);
}

// A missing key or text that is not a number gives 0, which the callers' "at least 1" tests treat
// as no limit, as they do a negative value.
qint64 rateLimit(const QSettings &settings, const QString &key)
{
    bool ok = false;
    const qint64 value = settings.value(key).toLongLong(&ok);
    return ok ? value : 0;
}

} // namespace

QString RestBackend::pidFilePath() const
{
    // The same path goes into the configuration as %REST_PID% and is polled by waitForPidFile, so
    // both must come from here. The replacement touches only the file name, not the directory.
    return pidDirectory + QStringLiteral("/%PACKAGE%-nginx.pid").replace(QStringLiteral("%PACKAGE%"), packageName);
}

QString RestBackend::configFilePath() const
{
    return QDir(runtimeDirectory).filePath(QStringLiteral("nginx.conf"));
}

QString RestBackend::certificateFilePath() const
{
    // Absolute, because nginx resolves a relative certificate path against the directory of its
    // configuration file.
    return QDir(runtimeDirectory).absoluteFilePath(QStringLiteral("https_cert.pem"));
}

QString RestBackend::keyFilePath() const
{
    return QDir(runtimeDirectory).absoluteFilePath(QStringLiteral("https_key.pem"));
}

void RestBackend::setRestrictedUrls(const QStringList &urls)
{
    QMutexLocker lock(&restrictedUrlsMutex);
    restrictedUrls = urls;
}

// Hands out a copy made under the lock, so the caller can go through the list while another thread
// replaces it.
QStringList RestBackend::currentRestrictedUrls() const
{
    QMutexLocker lock(&restrictedUrlsMutex);
    return restrictedUrls;
}

// A template that cannot be opened yields an empty string, which renderConfig turns into an
// exception, just as it does for an empty template.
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
    // The code after each of these checks relies on setExceptionAndThrow not returning; here the
    // next steps dereference certManager.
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
    // Joined in chain order. nginx takes the first certificate in the file as the server's own and
    // the rest as intermediates, so the chain must start with the server's certificate.
    QByteArray chain;
    for (const QSslCertificate &element : certificate->chain)
        chain += element.toPem();
    if (!writeFile(certPath, chain)) {
        setExceptionAndThrow(
            new ConfigException(QStringLiteral("Can not write certificate to file '%1'").arg(certPath)));
    }
    VEK_LOG_DEBUG(2904, "common.base", "Writing SSL key to file", { "filename", keyPath });
    // The key bytes are written as they stand, without conversion, so privateKey must already be
    // in a form nginx can read.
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
        // Runs on every render with HTTPS on, so a reload also picks up a certificate replaced
        // under the same name.
        writeTlsFiles();
        const QString certPath = certificateFilePath();
        const QString keyPath = keyFilePath();
        config.replace(QStringLiteral("%SSL_CERTIFICATES%"),
            QStringLiteral("ssl_certificate \"%1\"; ssl_certificate_key \"%2\";").arg(certPath, keyPath));
        config.replace(QStringLiteral("%SSL_PROTOCOL%"), QStringLiteral("ssl_protocols TLSv1.2;"));
        config.replace(QStringLiteral("%SSL_CIPHER_ON%"), QStringLiteral("ssl_prefer_server_ciphers on;"));
        config.replace(QStringLiteral("%SSL_CIPHER%"), QStringLiteral("ssl_ciphers HIGH:!aNULL:!MD5;"));
        // A non-empty marker also tells the later steps that TLS is on: it keeps step 4 from
        // running and ends up in the listen value.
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
    // nginx treats a backslash in a quoted string as an escape, so each one is doubled: C:\logs
    // becomes C:\\logs. The escaped copy is also what locationBlock receives.
    logPath.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    config.replace(QStringLiteral("%REST_PID%"), QLatin1Char('"') + pidFilePath() + QLatin1Char('"'));
    config.replace(QStringLiteral("%REST_USER%"), restUser);
    config.replace(QStringLiteral("%REST_LOCK%"), QStringLiteral("nginx.lock"));
    config.replace(QStringLiteral("%CLIENT_BODY_TEMP_PATH%"), QStringLiteral("client-body"));
    config.replace(QStringLiteral("%LOG_LOCATION%"), logPath);
    config.replace(QStringLiteral("%PROXY_TEMP_PATH%"), QDir(runtimeDirectory).filePath(QStringLiteral("proxy_temp")));
    config.replace(QStringLiteral("%WORKER_COUNT%"), QStringLiteral("1"));

    // 7. Trigger table, ordered by URL.
    QMap<QString, QStringList> triggers;
    // The workflows are created for this call and owned by it, hence the deletion below; the table
    // keeps its own copies of the strings. Workflows sharing a URL are merged into one entry, so
    // GET and POST on /user give one location accepting both. A workflow without a method or URL
    // gets no location.
    const QList<workflow::BaseWorkflow *> workflows = workflowManager->allWorkflows();
    for (const workflow::BaseWorkflow *workflow : workflows) {
        if (!workflow->method().isEmpty() && !workflow->url().isEmpty())
            triggers[workflow->url()].append(workflow->method());
    }
    qDeleteAll(workflows);

    // 8. Rate limits.
    const QSettings rateLimits(
        QDir(nginxDirectory).filePath(QStringLiteral("nginx_rate_limit.ini")), QSettings::IniFormat);
    // Login and scan limits are optional and come from the file, while the PIN test and export
    // zones are fixed and present in each configuration.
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
        // An empty list means no restriction. Once it has entries, a URL that is not among them is
        // blocked; the comparison is again on the literal route text.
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
    // Without static content both markers become a redirect to the root instead of an alias.
    if (staticContentPath.isEmpty()) {
        config.replace(QStringLiteral("%STATIC_CONTENT_PATH%"), QStringLiteral("return 302 /"));
        config.replace(QStringLiteral("%ENGINE_ASSETS_PATH%"), QStringLiteral("return 302 /"));
    } else {
        config.replace(QStringLiteral("%STATIC_CONTENT_PATH%"), QStringLiteral("alias '%1'").arg(staticContentPath));
        config.replace(QStringLiteral("%ENGINE_ASSETS_PATH%"),
            QStringLiteral("alias '%1'").arg(staticContentPath + QStringLiteral("/engine-assets")));
    }
    // The root leads to the welcome page only while the wizard is on and no URLs are restricted.
    // Otherwise the rewrite goes the other way, so /welcome/ leads back to the root.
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
    // QSaveFile remembers a failed write and then refuses to commit, so this one test also covers
    // the write above. Without a commit the old file stays untouched.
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
    // O_EXCL makes the open fail if anything exists at the path, which is why the old file is
    // unlinked first. unlink removes a symbolic link itself, not its target.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        VEK_LOG_WARNING(2905, "common.rest", "Can not open file for writing", { "filePath", path },
            { "error", QString::number(errno) });
        return false;
    }
    qsizetype written = 0;
    // write may take only part of the data: of 3000 bytes it might accept 2000, and the next round
    // sends the remaining 1000. A call interrupted by a signal is repeated. Empty data skips the
    // loop and counts as written.
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (written != data.size()) {
        VEK_LOG_WARNING(2906, "common.rest", "Can not write data to file", { "filePath", path },
            { "error", QString::number(error) });
        return false;
    }
    return true;
}

} // namespace vek::rest
