#pragma once

#include "common/config/configvalidator.h"

#include <QSettings>
#include <QString>

#include <memory>

namespace vek {
class ServiceRegistry;
}

namespace vek::core {

// Ends a step of the ignition run early; only IgnitionProcessor::process catches it.
struct IgnitionException
{
    enum Code {
        Failed = 0,
        NotNeeded = 1,
    };

    int code = Failed;
    QString message;
};

// The keys an ignition file may hold; "eula" is required and may not be empty.
class IgnitionConfigValidator : public config::ConfigValidator
{
public:
    explicit IgnitionConfigValidator(QSettings *source);

    // Throws vek::ConfigException.
    void validate() override;
};

// Configures an installation at its first start from an INI file written by the installer: accepts the
// end-user agreement, sets the first-start page, imports a policy, creates the local administrator, sets
// the session cookie's SameSite attribute and closes the welcome wizard. The file is only read.
class IgnitionProcessor
{
public:
    // A policy document: kilobytes for a small configuration, a few megabytes for one with many rules and
    // workflows; the bound leaves room above that and keeps the parsed document's memory within reason.
    static constexpr qint64 ImportFileMaxBytes = 16 * 1024 * 1024;

    // The registry is not owned. The file is read only by process(), after its check.
    IgnitionProcessor(const QString &filePath, ServiceRegistry *registry);
    ~IgnitionProcessor();

    // Reports its outcome in the log; exceptions of the services it calls pass through.
    void process();

private:
    Q_DISABLE_COPY(IgnitionProcessor)

    QString text(const QString &key) const;
    // Relative to the ignition file's directory when relative.
    QString importPath() const;

    void checkFile();
    void applyFirstStartPage();
    void checkWelcomeWizard();
    void checkEula();
    void importJsonConfig();
    // False when the file names no administrator.
    bool createLocalAdministrator();
    void importPackage();
    void applySameSite();
    bool finishWelcomeWizard();

    struct Content;

    const QString m_filePath;
    ServiceRegistry *m_registry;
    // The bytes that passed the check, once they have.
    std::unique_ptr<Content> m_content;
    bool m_packageMode = false;
};

} // namespace vek::core
