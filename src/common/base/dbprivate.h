#pragma once

#include "common/base/clock.h"
#include "common/base/extensionmanager.h"

#include <QMutex>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <atomic>
#include <limits>
#include <memory>

namespace vek::sql {

// Base of every database facade: runs the facade's named commands ("schema.command" with positional
// arguments) through the "dbpg" extension module, checks or stamps the schema version at start,
// subscribes to database notifications and runs the facade's retention clean-up on a timer.
//
// invoke() and subscribe() may be called from any thread once init() has run. The clean-up steps run on
// the thread of the application object, which has the event loop that drives the clean-up timer.
class DbPrivate
{
public:
    // A true dynamic property of this name on the application object makes each clean-up step skip the
    // deletion and end as if done.
    static constexpr const char *SkipCleanupProperty = "skipCleanup";

    // What the dump of a failed command may show of the command's arguments.
    using ArgumentMask = QVariant (*)(const QString &command, const QVariant &arguments);

    DbPrivate(const QString &schemaName, int expectedVersion, const Clock *clock = Clock::system());
    virtual ~DbPrivate();

    // Once the extension modules are set up. Throws vek::Exception when the "dbpg" set-up result is
    // missing or the stored schema version differs from the expected one; an absent version is stamped.
    virtual void init(Extension::ExtensionManager *extensionManager);

    // The largest retention ranges, in hours and in minutes, whose retention in ms 64 bits hold: a larger
    // range would wrap, possibly into a short retention.
    static constexpr qint64 MaxRetentionHours = std::numeric_limits<qint64>::max() / 3600000;
    static constexpr qint64 MaxRetentionMinutes = std::numeric_limits<qint64>::max() / 60000;

    // Retention in ms; negative switches the clean-up off.
    virtual void requestCleanup(qint64 retention);

    // Runs one named command; true when its result code is not negative. `results` receives the rows (a
    // list of rows, each a list of column values); on failure `error` receives the module's error text.
    // Never throws a vek::Exception.
    bool invoke(const QString &command, QVariant arguments, QVariant *results, QString *error, int *rc = nullptr,
        bool lowPriority = false);

    // Books the database notification; deliveries reach onExtensionEvent() on the module's thread.
    bool subscribe(const QString &event);

    // The stored version of the schema, or -1.
    int schemaVersion(const QString &schema);
    // An empty schema name means this facade's schema.
    void setSchemaVersion(quint8 version, const QString &schema = QString());

    // Replaces the error text of a failed or empty command by a validation code name.
    static void errorName(int rc, QString &error);

    quint16 instanceId() const { return m_instanceId; }
    const QString &schemaName() const { return m_schemaName; }

    // Starts the clean-up timer on the application object's thread, from whichever thread calls it.
    // False when there is no application object to run it.
    bool startCleanupTimer(int interval);
    // Recomputes the cut-off from the retention and the current time, and switches the clean-up on or off.
    void scheduleCleanup();
    // One clean-up step: one call of cleanupBefore() for the pending cut-off. The timer calls it on each tick
    // while a clean-up is pending.
    void runCleanupStep();

protected:
    // The time source of the cut-off, for facades that measure their own clean-up passes with it.
    const Clock *clock() const { return m_clock; }
    // Stops the clean-up timer and waits for a step that is running. A facade that overrides cleanupBefore()
    // calls it first in its destructor, since the base destructor runs only after the facade's own members
    // are gone.
    void stopCleanup();
    // For a facade whose arguments carry secrets; without a mask the dump shows them as they are. Set it
    // before the first command runs.
    void setArgumentMask(ArgumentMask mask) { m_argumentMask = mask; }

    virtual void onExtensionEvent(const QVariantMap *event);
    // Deletes one batch of records older than the cut-off (ms since the epoch); true while more remain.
    virtual bool cleanupBefore(qint64 cutoff);

private:
    Q_DISABLE_COPY(DbPrivate)

    struct CleanupTicker;

    static void deliverNotification(const QVariantMap *notification, void *context);
    void onCleanupTimeout();

    Extension::ExtensionManager *m_extensionManager = nullptr;
    Extension::ExtensionManager::Handle m_dbpg; // looked up once, in init()
    const QString m_schemaName;
    const int m_expectedVersion;
    const Clock *const m_clock;
    std::shared_ptr<CleanupTicker> m_ticker; // the timer and the guard that keeps its ticks off a dead facade
    QMutex m_cleanupMutex;
    qint64 m_cleanupPoint = -1; // cut-off in ms since the epoch; -1 when no clean-up is pending
    std::atomic<qint64> m_retention { -1 };
    // Whether the timer's ticks run a step; set under m_cleanupMutex, read by the ticks without it.
    std::atomic<bool> m_cleanupActive { false };
    quint16 m_instanceId = 0;
    ArgumentMask m_argumentMask = nullptr;
};

} // namespace vek::sql
