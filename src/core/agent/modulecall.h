#pragma once

#include "common/base/extensionapi.h"

#include <QString>
#include <QVariantMap>

namespace vek::Extension {
class ExtensionManager;
}

// The module calls that every client of an extension module makes the same way: a request
// {"module", "mid" or "event", "input"} through the host, a reply {"rc", "error", "output"} read back.
namespace vek::core::modulecall {

// A method call: the output and error text are the reply's (also on success); a negative "rc" fails and
// is added to the output as "error_rc"; a reply without "rc" succeeds. When the host throws (a module it
// does not know, a missing entry point, a module that throws), the call fails and leaves both untouched.
bool invoke(Extension::ExtensionManager *host, const QString &module, quint16 mid, const QVariantMap &input,
    QVariantMap *output, QString *error);

// How a client books: the request key of the id, what a reply without "rc" means, and whether an
// exception's text (or "Unknown exception throw") becomes the error text.
struct BookRule
{
    QString module;
    QString idKey;
    int missingRc;
    bool exceptionSetsError;
};

// A booking: a negative "rc" fails with the reply's "error"; success leaves the error text untouched.
bool book(Extension::ExtensionManager *host, const BookRule &rule, kvs_notify_t callback, void *context, quint16 id,
    const QVariantMap &input, QString *error);

} // namespace vek::core::modulecall
