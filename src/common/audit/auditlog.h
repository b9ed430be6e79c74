#pragma once

#include "common/base/clock.h"
#include "common/base/dbprivate.h"
#include "common/rest/configdb.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

class QTimer;

namespace vek::audit {

// The audit trail: stores audit records through the "audit" named commands, turns setting and entity
// changes into change rows (masking secrets), and deletes records older than the retention range set
// under "/admin/config/auditlog". Records may be written from any thread; the retention runs on the
// thread the audit log lives on.
// The bases are named in full so that a cast by name answers to "vek::sql::DbPrivate" and
// "vek::rest::ConfigDb::Listener".
class AuditLog : public QObject, public vek::sql::DbPrivate, public vek::rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    static constexpr qint64 CleanupReminderMs = 3600000;
    static constexpr qint64 MaxCleanupRange = MaxRetentionHours;

    // A passive audit log stores and clears records but never deletes old ones on its own.
    explicit AuditLog(bool passive = false, const Clock *clock = Clock::system());
    ~AuditLog() override;

    void init(Extension::ExtensionManager *extensionManager) override;

    void insertLog(const QString &category, const QString &type, const QString &action, int code,
        const QString &details, const QString &user);
    // One record of category "config" holding the rows as JSON; nothing is stored for no rows.
    void write(const QString &type, const QString &action, const QString &user, const QList<QVariantList> &changes);
    // Rows ["<item> <parameter>", old, new] for every parameter of newValues whose value changed, with
    // secret values masked; each change is logged.
    QList<QVariantList> configurationChanges(const QString &type, quint64 id, QVariantMap newValues,
        const QString &item, const QString &user, QVariantMap oldValues, const QString &action);
    void clearRecentLogs(const QString &category, const QString &type, const QString &action);

    // The settings this audit log listens to, and the delivery of their values.
    QStringList keys() const override;
    void onConfig(const QString &key, const QVariantMap &value) override;

Q_SIGNALS:
    void modifyCleanupRange_signal(qlonglong range);

public Q_SLOTS:
    // Range in hours; below 1 or beyond MaxCleanupRange switches the clean-up off.
    void setupCleanupRange_slot(qlonglong range);
    void remindCleanup_slot();

protected:
    bool cleanupBefore(qint64 point) override;

private:
    const Clock *m_clock;
    QTimer *m_cleanupTimer; // a child, so that it follows the audit log to the thread it is moved to
    bool m_passive;
};

} // namespace vek::audit
