/*
 * Applies the settings of an ignition file to the installation in a fixed chain of steps run by
 * process(). checkFile() comes first, since it fills the settings object that the later steps
 * read. Each step either returns or throws an IgnitionException, which ends the chain and is
 * turned into a log line. The finished flag of the welcome wizard carries state from one start to
 * the next: once it is set, the chain stops before the agreement, the import and the user
 * creation.
 */
#include "core/settings/ignitionprocessor.h"

#include "common/base/exception.h"
#include "common/base/globalasset.h"
#include "common/base/serviceregistry.h"
#include "common/base/vekevent.h"
#include "common/log/log.h"
#include "common/platform/filetrust.h"
#include "common/rest/configdb.h"
#include "common/rest/featurecommon.h"
#include "common/rest/userfeature.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/workflow/baseworkflow.h"
#include "common/workflow/workflowcontext.h"
#include "common/workflow/workflowfactory.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <memory>

#include <sys/mman.h>
#include <unistd.h>

namespace vek::core {

namespace {

const char *const Category = "common.ignition";

const QString FirstStartPagePath = QStringLiteral("/admin/firststartpage");
const QString WelcomeWizardPath = QStringLiteral("/admin/welcome_wizard");
const QString SessionCookiePath = QStringLiteral("/admin/config/sessioncookie");

// QSettings takes the part before the slash as the section: "config/import" is the key import
// under [config], while "eula", without a slash, belongs to [General].
const QString EulaKey = QStringLiteral("eula");
const QString ImportKey = QStringLiteral("config/import");
const QString ImportPasswordKey = QStringLiteral("config/import_password");
const QString SkipStartupPagesKey = QStringLiteral("internal/skip_startup_pages");
const QString SameSiteKey = QStringLiteral("security/session_cookie_samesite");

// The same flag name is used in two stored settings, the first-start page and the welcome wizard.
const QString Finished = QStringLiteral("finished");

// The migration run's record: succeeded, and all of it done.
constexpr qint32 MigrationSucceeded = 3;
constexpr quint32 MigrationComplete = 100;

// The local user directory, where the administrator is created.
constexpr int LocalDirectoryId = 1;
// The built-in administrators role.
const QString AdministratorsRoleId = QStringLiteral("1");

// Ends the run as an error; process() logs the message as the reason. Since it never returns,
// callers can go on below it as if the tested condition were ruled out.
[[noreturn]] void fail(const QString &message)
{
    throw IgnitionException { IgnitionException::Failed, message };
}

// Ends the run quietly: process() writes one debug line, and the message is not part of it.
[[noreturn]] void notNeeded(const QString &message = QString())
{
    throw IgnitionException { IgnitionException::NotNeeded, message };
}

// A memory file holding the bytes; -1 when it cannot be made.
int memoryFileOf(const QByteArray &bytes)
{
    // Close-on-exec keeps the descriptor, and with it the passwords the bytes may hold, out of
    // programs started later.
    const int fd = ::memfd_create("ignition", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    // One write may take fewer bytes than offered, so the rest is offered again: of 10 bytes with
    // 6 taken, the next call passes 4 from offset 6. With no bytes the loop is skipped and the
    // file stays empty.
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t written = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        // An interrupted call wrote nothing, so the same range is tried again.
        if (written < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too, as the loop would otherwise never advance.
        if (written <= 0) {
            ::close(fd);
            return -1;
        }
        done += written;
    }
    // The caller now owns the descriptor. Its offset stands at the end, which does no harm:
    // opening the file by its /proc name starts a separate read position at the beginning.
    return fd;
}

// Turns a refused setting into a failed run. The message names the key of the ignition file rather
// than the settings path, so that it points to the entry to correct.
void store(rest::ConfigDb *configDb, const QString &path, const QVariantMap &value, const QString &key)
{
    QString error;
    if (!configDb->setConfiguration(path, value, QString(), &error))
        fail(QStringLiteral("Invalid value for %1").arg(key));
}

} // namespace

IgnitionConfigValidator::IgnitionConfigValidator(QSettings *source)
    : ConfigValidator(source, config::SourceKind::IniFile)
{
    addRequiredKeys({ QStringLiteral("eula") });
    // The list is wider than what the processor reads: it uses nothing from the dbserver, global,
    // cache, nas and broker sections. A key that a new step reads has to be added here too.
    addKnownKeys({ QStringLiteral("config/import"), QStringLiteral("config/import_password"),
        QStringLiteral("internal/skip_startup_pages"), QStringLiteral("security/session_cookie_samesite"),
        QStringLiteral("user/name"), QStringLiteral("user/password"), QStringLiteral("user/email"),
        QStringLiteral("user/apikey"), QStringLiteral("dbserver/type"), QStringLiteral("dbserver/host"),
        QStringLiteral("dbserver/port"), QStringLiteral("dbserver/dbname"), QStringLiteral("dbserver/user"),
        QStringLiteral("dbserver/password"), QStringLiteral("dbserver/private_username"),
        QStringLiteral("dbserver/private_password"), QStringLiteral("dbserver/current_host"),
        QStringLiteral("global/instance_name"), QStringLiteral("global/storage_path"), QStringLiteral("global/dbmode"),
        QStringLiteral("internal/skip_upgrade_scan_data"), QStringLiteral("internal/deploymentid_prefix"),
        QStringLiteral("cache/host"), QStringLiteral("cache/port"), QStringLiteral("cache/password"),
        QStringLiteral("nas/host"), QStringLiteral("nas/port"), QStringLiteral("nas/worker_count"),
        QStringLiteral("broker/host"), QStringLiteral("broker/port"), QStringLiteral("broker/user"),
        QStringLiteral("broker/password") });
}

// The base checks run first, then the value of the required key. Only emptiness is tested:
// "eula=false" passes here and is turned down later by checkEula().
void IgnitionConfigValidator::validate()
{
    ConfigValidator::validate();
    if (source()->value(EulaKey).toString().isEmpty())
        throw ConfigException(QStringLiteral("%1 is empty").arg(EulaKey));
}

// The checked bytes as settings. QSettings reads only named files: the bytes go into an anonymous memory
// file that it reads at once and that stays open while they are used, so that its name stands for them
// alone; none of them is written to a disk.
struct IgnitionProcessor::Content
{
    // Takes over the descriptor. With descriptor 7, the settings are read from "/proc/self/fd/7".
    explicit Content(int fd)
        : fd(fd)
        , settings(QStringLiteral("/proc/self/fd/%1").arg(fd), QSettings::IniFormat)
    {
    }
    // This body runs before the settings member is destroyed. QSettings writes pending changes on
    // destruction, when the name no longer stands for this file, so the settings must stay
    // read-only.
    ~Content() { ::close(fd); }

    const int fd;
    QSettings settings;
};

IgnitionProcessor::IgnitionProcessor(const QString &filePath, ServiceRegistry *registry)
    : m_filePath(filePath)
    , m_registry(registry)
{
}

// Defined where Content is complete, because the unique_ptr needs the full type to delete it.
IgnitionProcessor::~IgnitionProcessor() = default;

void IgnitionProcessor::process()
{
    VEK_LOG_DEBUG(3369, Category, "Check for ignition config");
    bool created = false;
    // Reset first, since checkFile() may throw before the mode is worked out and an earlier call
    // could have left it true.
    m_packageMode = false;
    try {
        checkFile();
        // Both keys are needed for a package. An import path without a password means a JSON
        // policy; a password without a path leads to the JSON branch, which then has nothing to
        // import.
        m_packageMode = !text(ImportPasswordKey).isEmpty() && !text(ImportKey).isEmpty();
        // Comes before the wizard check, so the start page setting is applied even when the wizard
        // is already finished and the remaining steps are skipped.
        applyFirstStartPage();
        checkWelcomeWizard();
        checkEula();
        if (m_packageMode) {
            importPackage();
            // No user is created by this class in package mode; the flag is set so that the wizard
            // gets closed below.
            created = true;
        } else {
            importJsonConfig();
            created = createLocalAdministrator();
        }
        // By now the outcome is already recorded: if this step fails, the error is logged, but an
        // administrator or package already in place still leads to closing the wizard.
        applySameSite();
    } catch (const IgnitionException &e) {
        if (e.code == IgnitionException::NotNeeded)
            VEK_LOG_DEBUG(3371, Category, "Ignition file processing not needed");
        else if (e.code == IgnitionException::Failed)
            VEK_LOG_ERROR(3370, Category, "Failed to initialize the product with config file", { "reason", e.message });
    }

    // Reached alike after a quiet end, a failure before the flag was set, or a file without user
    // details. The wizard's flag is left as it was, so an unfinished wizard stays open.
    if (!created) {
        VEK_LOG_INFO(4809, Category, "Ignition file processed without creating local admin account");
    } else if (finishWelcomeWizard()) {
        VEK_LOG_INFO(3372, Category, "Ignition file processed");
    } else {
        VEK_LOG_ERROR(3373, Category, "Ignition file processing failed");
    }
}

// Valid only after checkFile() has filled m_content. A missing key gives an empty text, which
// callers treat as not set.
QString IgnitionProcessor::text(const QString &key) const
{
    return m_content->settings.value(key).toString();
}

// With an ignition file "/etc/app/ignition.ini", the value "policy.json" becomes
// "/etc/app/policy.json", whatever the working directory is. Whether the file exists is not looked
// at.
QString IgnitionProcessor::importPath() const
{
    const QString path = text(ImportKey);
    if (QDir::isAbsolutePath(path))
        return path;
    return QFileInfo(m_filePath).absoluteDir().filePath(path);
}

void IgnitionProcessor::checkFile()
{
    // The file can create an administrator and replace the policy: only a file that nobody but the
    // process user or root can have written is used, and only what was read from it after that check.
    const platform::TrustedFileContent file = platform::readTrustedFile(m_filePath);
    // An absent file is the ordinary case and ends quietly. A refused one is an error, and it is
    // tested before the read result so that the reason reaches the log.
    if (!file.trust.present)
        notNeeded();
    if (!file.trust.refusal.isEmpty())
        fail(QStringLiteral("ignition file refused, %1").arg(file.trust.refusal));
    if (!file.read)
        notNeeded();

    // Drops the settings of an earlier call, so that an early exit from here on cannot leave them
    // in use.
    m_content.reset();
    const int fd = memoryFileOf(file.bytes);
    if (fd < 0)
        notNeeded();
    m_content = std::make_unique<Content>(fd);
    if (m_content->settings.status() != QSettings::NoError)
        notNeeded();
    // process() catches only IgnitionException, so the validator's exception is translated here;
    // otherwise it would leave process() altogether.
    try {
        IgnitionConfigValidator(&m_content->settings).validate();
    } catch (const ConfigException &e) {
        fail(QStringLiteral("ignition file invalid, %1").arg(e.message()));
    }
    VEK_LOG_INFO(3374, Category, "Ignition file present processing");
}

void IgnitionProcessor::applyFirstStartPage()
{
    auto *configDb = m_registry->get<rest::ConfigDb>();
    const bool skip = m_content->settings.value(SkipStartupPagesKey, false).toBool();
    // The stored page is read, changed and written back, so its other fields survive. When
    // skipping is off, "finished" is not touched and keeps its earlier value.
    QVariantMap page = configDb->getConfiguration(FirstStartPagePath);
    page.insert(QStringLiteral("skip_startup_pages"), skip);
    if (skip) {
        page.insert(Finished, true);
        auto *asset = m_registry->get<GlobalAsset>();
        if (!asset)
            fail(QStringLiteral("Can not get Migration status"));
        GlobalAsset::MigrationStatus status = asset->migrationStatus();
        // Only a migration that succeeded and is complete is confirmed; state 3 at 99 percent is
        // left alone. The status is a local copy, so it has to be set again to take effect.
        if (status.state == MigrationSucceeded && status.percentage == MigrationComplete) {
            status.confirmed = true;
            asset->setMigrationStatus(status);
        }
    }
    // Written last: if the migration status could not be fetched, the page remains as it was.
    store(configDb, FirstStartPagePath, page, SkipStartupPagesKey);
}

// A wizard record without the flag counts as unfinished. finishWelcomeWizard() sets the flag,
// which is what makes the next start stop here.
void IgnitionProcessor::checkWelcomeWizard()
{
    const QVariantMap wizard = m_registry->get<rest::ConfigDb>()->getConfiguration(WelcomeWizardPath);
    if (wizard.value(Finished, false).toBool())
        notNeeded(QStringLiteral("welcome wizard already finished"));
}

// The validator has only made sure that there is a value. Here "true" or "1" lets the run go on,
// while "false" or "0" fails it before anything is imported or a user is created.
void IgnitionProcessor::checkEula()
{
    if (!m_content->settings.value(EulaKey, false).toBool())
        fail(QStringLiteral("eula not accepted"));
    VEK_LOG_INFO(3375, Category, "Ignition: eula accepted");
}

void IgnitionProcessor::importJsonConfig()
{
    // The import is optional; without it the run goes straight on to the administrator.
    if (text(ImportKey).isEmpty())
        return;
    const QString path = importPath();
    // The policy it brings in is trusted as the ignition file is, and read as that was.
    const platform::TrustedFileContent file = platform::readTrustedFile(path, ::geteuid(), ImportFileMaxBytes);
    // Unlike an absent ignition file, an import file that is named but cannot be read is a
    // failure, since the installation would otherwise go on without the policy asked for.
    if (!file.trust.refusal.isEmpty())
        fail(QStringLiteral("import file refused, %1: %2").arg(path, file.trust.refusal));
    if (!file.read)
        fail(QStringLiteral("failed to open import file, %1").arg(path));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        fail(QStringLiteral("import file format invalid, %1").arg(path));

    // A rejected policy ends the run before the administrator is created, so the wizard is not
    // closed either.
    QString error;
    if (!m_registry->get<schemaconfig::SchemaConfig>()->importConfig(
            document.object().toVariantMap(), QString(), &error, false))
        fail(QStringLiteral("failed to import config, %1").arg(error));
    VEK_LOG_INFO(3377, Category, "Ignition: config imported");
}

// Has three outcomes: no user details give false and leave the wizard open, incomplete ones throw,
// and a complete set gives true.
bool IgnitionProcessor::createLocalAdministrator()
{
    const QString name = text(QStringLiteral("user/name"));
    const QString password = text(QStringLiteral("user/password"));
    const QString email = text(QStringLiteral("user/email"));
    const QString apiKey = text(QStringLiteral("user/apikey"));
    if (name.isEmpty() && password.isEmpty() && email.isEmpty() && apiKey.isEmpty()) {
        VEK_LOG_INFO(4035, Category, "Local admin account auto creation skipped, no pre-defined info found");
        return false;
    }
    // The API key is optional, but not enough by itself: a file with only "user/apikey" gets past
    // the test above and fails here.
    if (name.isEmpty() || password.isEmpty() || email.isEmpty())
        fail(QStringLiteral("user input is invalid"));

    const QVariantMap user { { QStringLiteral("directory_id"), LocalDirectoryId }, { QStringLiteral("name"), name },
        { QStringLiteral("display_name"), name }, { QStringLiteral("roles"), QVariantList { AdministratorsRoleId } },
        { QStringLiteral("password"), password }, { QStringLiteral("email"), email },
        { QStringLiteral("api_key"), apiKey } };
    // The error text is the only sign looked at: if it is still empty after the call, the step
    // counts as successful.
    QString error;
    rest::storeFeature<rest::UserFeature>(m_registry)->validateNewUser(user, error);
    if (!error.isEmpty())
        fail(QStringLiteral("failed to save user, %1").arg(error));
    VEK_LOG_INFO(3376, Category, "Ignition: user created");
    return true;
}

// The import is done by a workflow: path, password and bare file name go in as context variables,
// and the outcome is read from the same context afterwards.
void IgnitionProcessor::importPackage()
{
    const QString path = importPath();
    auto *factory = m_registry->get<workflow::WorkflowFactory>();
    workflow::WorkflowContext context = factory->context();
    context.setVariable(QStringLiteral("_internal.header.filepath"), path);
    context.setVariable(QStringLiteral("_internal.header.password"), text(ImportPasswordKey));
    context.setVariable(QStringLiteral("_internal.header.filename"), QFileInfo(path).fileName());

    const VEKEvent trigger(event::ImportConfigIgnition);
    // Declared after the context, so the workflow is destroyed before the context it was given a
    // pointer to. A null result means that no workflow answers the event.
    const std::unique_ptr<workflow::BaseWorkflow> run(factory->createForInternalTrigger(&context, trigger));
    // Starts as false, so a workflow that sets no "workflow.result" counts as failed, just like
    // having no workflow.
    bool result = false;
    QString errorMessage;
    if (run) {
        run->run();
        result = context.variables().value(QStringLiteral("workflow.result")).toBool();
        errorMessage = context.variables().value(QStringLiteral("errorMessage")).toString();
    } else {
        // Nothing can import the package, which leaves the installation as unconfigured as a failed import.
        errorMessage = QStringLiteral("No workflow answers %1").arg(event::ImportConfigIgnition);
    }
    if (!result) {
        // The detailed message is logged here because the exception carries only the path.
        VEK_LOG_INFO(5116, Category, "Ignition: Failed to import config from the package", { "schemaImportPath", path },
            { "errorMessage", errorMessage });
        fail(QStringLiteral("Failed import file, %1").arg(path));
    }
    VEK_LOG_INFO(5115, Category, "Ignition: Config package has been imported!", { "schemaImportPath", path });
}

// "Lax" applies only when the key is absent; a value that is present goes to the settings store as
// written, and a refusal there fails the run.
void IgnitionProcessor::applySameSite()
{
    store(m_registry->get<rest::ConfigDb>(), SessionCookiePath,
        { { QStringLiteral("samesite"), m_content->settings.value(SameSiteKey, QStringLiteral("Lax")).toString() } },
        SameSiteKey);
}

// Called only after an administrator was created or a package imported. The flag is stored first,
// and if that is refused the wizard's user is not touched.
bool IgnitionProcessor::finishWelcomeWizard()
{
    auto *configDb = m_registry->get<rest::ConfigDb>();
    QVariantMap wizard = configDb->getConfiguration(WelcomeWizardPath);
    wizard.insert(Finished, true);
    QString error;
    if (!configDb->setConfiguration(WelcomeWizardPath, wizard, QString(), &error)) {
        VEK_LOG_WARNING(3378, Category, "Failed to finish welcome wizard");
        return false;
    }

    // Its password is empty unless configured: once the installation is set up it must not stay in use,
    // also after a package import.
    auto *users = rest::storeFeature<rest::UserFeature>(m_registry);
    const quint64 id = users->getUserIdByName(users->defaultAdministratorName());
    // An id of 0 means no such user. That is a success in package mode, but a failure otherwise,
    // which process() reports as an error.
    if (id == 0) {
        // A package may bring its own users and leave the wizard's user out.
        if (m_packageMode)
            return true;
        VEK_LOG_WARNING(3379, Category, "Welcome wizard user not found");
        return false;
    }
    if (!users->changeUserState(id)) {
        VEK_LOG_WARNING(3380, Category, "Failed to remove welcome wizard user");
        return false;
    }
    return true;
}

} // namespace vek::core
