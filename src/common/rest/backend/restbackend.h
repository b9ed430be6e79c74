#pragma once

#include "common/base/eventloopthread.h"

#include <QDate>
#include <QHostAddress>
#include <QMutex>
#include <QProcess>
#include <QStringList>

#include <atomic>
#include <thread>

class QTimer;

namespace vek {
class Clock;
}

namespace vek::workflow {
class WorkflowManager;
}

namespace vek::rest {

class CertManager;
class RestServer;

// Runs the nginx front end as a child of the core: renders its configuration from the workflows' REST
// triggers, starts, reloads and stops it, turns its exit into a failure of this thread, and rotates its log.
class RestBackend : public EventLoopThread
{
    Q_OBJECT

public:
    struct Settings
    {
        QString packageName;
        // The account nginx's workers run as, optionally followed by a blank and its group (nginx takes the
        // group of the account's name otherwise). Used only when the core runs as root; the master reads the
        // key before its workers drop to this account, so it needs no access to the runtime directory.
        QString restUser = QStringLiteral("tarvex-rest");
        QHostAddress restAddress;
        quint16 restPort = 0;
        bool httpsEnabled = false;
        QString certificateName;
        QString restSocketPath;
        bool welcomeWizard = false;
        bool migrationPending = false;
        QString nginxPrefix; // a missing trailing "/" is added, since "resource" is appended directly
        QString nginxDirectory;
        QString pidDirectory;
        QString runtimeDirectory;
        QString includedRestConfig;
        QString staticContentPath;
        QString nginxLogFile;
        bool nginxLogRotation = false; // at local midnight of `clock`
    };

    // Waits and retry periods; tests shorten them.
    struct Periods
    {
        int pidWaitMs = 1000;
        int commandTimeoutMs = 30000;
        int stopWaitMs = 2000;
        int rotationRetryMs = 1000;
        int rotationCheckMs = 60000; // how often the local date is compared for the midnight rotation
    };

    // restServer, workflowManager and certManager (null allowed without HTTPS) must outlive this object;
    // clock null means the system clock.
    RestBackend(RestServer *restServer, workflow::WorkflowManager *workflowManager, CertManager *certManager,
        const Settings &settings, const Clock *clock = nullptr);
    ~RestBackend() override;

    void setPeriods(const Periods &periods);

    // Renders and writes nginx.conf. Front end's thread, or before the thread starts.
    void generateConfig();
    // Renders, then starts nginx in a process group of its own. Front end's thread.
    virtual void startFrontend();
    // Front end's thread; also run when the thread ends.
    void stopFrontend();

    // Any thread: takes effect at the next rendering.
    void setRestrictedUrls(const QStringList &urls);
    QString pidFilePath() const;
    QString configFilePath() const;
    QString certificateFilePath() const;
    QString keyFilePath() const;
    // The running nginx master's process id, or 0. Any thread.
    qint64 frontendPid() const;

    static QString readConfigTemplate();

signals:
    void reloadConfig_signal();
    void reloadConfigWhenMigrationDone_signal();
    void reloadConfigAndResetRestrictedUrl_signal();
    // From the compression worker to this thread.
    void compressFinished_signal(int exitCode, QProcess::ExitStatus exitStatus);

public slots:
    void handleFrontendFinished_slot(int exitCode, QProcess::ExitStatus exitStatus);
    void reloadConfig_slot();
    void reloadConfigWhenMigrationDone_slot();
    void reloadConfigAndResetRestrictedUrl_slot();
    void rotateNginxLog_slot();
    void handleCompressResult_slot(int exitCode, QProcess::ExitStatus exitStatus);

protected:
    void prepare() override;
    void finalize() override;

private:
    QString renderConfig();
    void writeTlsFiles();
    void writeConfig(const QByteArray &data);
    bool writeFile(const QString &path, const QByteArray &data);
    QStringList nginxArguments() const;
    QProcessEnvironment childEnvironment() const;
    QString resourceDirectory() const;
    QString nginxProgram() const;
    // Runs nginx with the arguments and a control signal; the exit code, or -1 when it did not finish.
    int runControlCommand(const QString &signal, const QString &workingDirectory, QByteArray *standardError);
    bool waitForPidFile(int attempts, qint32 logId, const char *message);
    void removeTlsFiles();
    void killProcessGroup(int signal);
    void failWith(Exception *exception);
    template <typename Work> void guarded(Work &&work);
    void checkRotationDay();
    QString rotationBase() const;
    void startCompression(const QString &rotated, const QString &archive);
    void rollBackRotation(const QString &rotated);
    QStringList currentRestrictedUrls() const;

    QProcess *frontendProcess = nullptr;
    RestServer *restServer;
    QString packageName;
    QString restUser;
    workflow::WorkflowManager *workflowManager;
    CertManager *certManager;
    QHostAddress restAddress;
    bool httpsEnabled;
    QString certificateName;
    quint16 restPort;
    QString restSocketPath;
    bool welcomeWizard;
    bool migrationPending;
    QString nginxPrefix;
    QString nginxDirectory;
    QString pidDirectory;
    QString runtimeDirectory;
    QString includedRestConfig;
    QString staticContentPath;
    QString nginxLogFile;
    mutable QMutex restrictedUrlsMutex; // setRestrictedUrls may come from another thread
    QStringList restrictedUrls;
    // The in-process compression of a rotated log, in place of a compression program.
    std::thread compressWorker;
    QString compressArchive;
    QString compressRotated;

    bool nginxLogRotation;
    const Clock *clock;
    Periods periods;
    QTimer *rotationTimer = nullptr;
    QDate rotationDay;
    qint64 processGroup = 0;
    std::atomic<qint64> runningPid { 0 };
};

} // namespace vek::rest
