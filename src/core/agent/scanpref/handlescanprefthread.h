#pragma once

#include <QString>
#include <QThread>

#include <chrono>

namespace vek {
class ServiceRegistry;
}

namespace vek::core {

// Once after a normal start: waits for the single active DLP engine, then the single active DS engine, and
// has each convert the stored scan preferences. The owner starts it, and at quit asks it to stop
// (requestInterruption) and waits for it; a pause ends at once on that request.
class HandleScanPrefThread : public QThread
{
    Q_OBJECT

public:
    // The registry must hold the package pool and the status table while the thread runs.
    explicit HandleScanPrefThread(ServiceRegistry *registry);
    ~HandleScanPrefThread() override;

    // Between two looks at the status table; before start().
    void setPause(std::chrono::milliseconds pause) { m_pause = pause; }
    void setTries(int tries) { m_tries = tries; }

    void prepareDsEngine();
    void handleDlpEngine();
    void handleDsEngine();
    QString dsEngineConfiguration() const { return m_dsEngineConfiguration; }

protected:
    void run() override;
    // One pause between two tries; false when it ended on an interruption request.
    virtual bool pause();

private:
    struct EngineKind;

    void handleEngine(const EngineKind &kind, const QString &engineConfiguration);

    ServiceRegistry *m_registry;
    QString m_dsEngineConfiguration;
    std::chrono::milliseconds m_pause { std::chrono::seconds(10) };
    int m_tries = 30;
};

} // namespace vek::core
