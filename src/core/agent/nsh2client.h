#pragma once

#include "common/base/extensionapi.h"

#include <QPair>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace vek::Extension {
class ExtensionManager;
}

namespace vek::core {

// The client of the network-storage module "nsh2": at set-up it prepares a clean local work directory and
// books the module's method 1011.
class Nsh2Client
{
public:
    explicit Nsh2Client(const QString &workDirectory);

    // Empties the work directory (creating it with its parents when missing), keeps the host and books
    // method 1011. Nothing is reported: a failed step leaves the client with its host set. A work directory
    // that is empty, relative, the root or a symbolic link is refused with an ERROR and left alone.
    void setup(Extension::ExtensionManager *host);

    // Booking of "nsh2", with the id under "mid": a reply without "rc" succeeds; when the host throws, the
    // error text is left untouched.
    static bool book(Extension::ExtensionManager *host, quint16 mid, const QVariantMap &input, kvs_notify_t callback,
        void *context, QString *error);

private:
    // Makes the work directory exist and empty, unless its path is refused.
    void prepareWorkDirectory() const;
    // The module's records need nothing from the core; they stay the module's.
    static void onRecord(const QVariantMap *record, void *context);

    const QString m_workDirectory;
    Extension::ExtensionManager *m_extensionManager = nullptr; // not owned
};

// A log field of a value: its key and the value as Qt's debug stream writes it, trimmed.
QPair<QString, QString> makeLogParameter(const QString &key, const QVariant &value);

} // namespace vek::core
