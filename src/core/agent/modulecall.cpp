/*
 * Packs a module call or a booking into a request map, hands it to the host and turns the reply or
 * an exception into a bool and an error text. An exception thrown by the host does not leave
 * either function.
 */
#include "core/agent/modulecall.h"

#include "common/base/exception.h"
#include "common/base/extensionmanager.h"

#include <exception>

namespace vek::core::modulecall {

namespace {

const QString ModuleKey = QStringLiteral("module");
const QString InputKey = QStringLiteral("input");
const QString RcKey = QStringLiteral("rc");
const QString ErrorKey = QStringLiteral("error");

} // namespace

bool invoke(Extension::ExtensionManager *host, const QString &module, quint16 mid, const QVariantMap &input,
    QVariantMap *output, QString *error)
{
    const QVariantMap request { { ModuleKey, module }, { QStringLiteral("mid"), int(mid) }, { InputKey, input } };
    QVariantMap reply;
    try {
        host->invoke(request, &reply);
    } catch (...) {
        return false;
    }
    *output = reply.value(QStringLiteral("output")).toMap();
    *error = reply.value(ErrorKey).toString();
    // A missing "rc" counts as 0 and so as success; with -5 the output gains "error_rc" = -5 and
    // the call fails.
    const int rc = reply.value(RcKey, 0).toInt();
    if (rc < 0)
        output->insert(QStringLiteral("error_rc"), rc);
    return rc >= 0;
}

bool book(Extension::ExtensionManager *host, const BookRule &rule, kvs_notify_t callback, void *context, quint16 id,
    const QVariantMap &input, QString *error)
{
    const QVariantMap request { { ModuleKey, rule.module }, { rule.idKey, int(id) }, { InputKey, input } };
    QVariantMap reply;
    try {
        host->book(request, callback, context, &reply);
    } catch (const Exception &e) {
        if (rule.exceptionSetsError)
            *error = e.message();
        return false;
    } catch (const std::exception &e) {
        if (rule.exceptionSetsError)
            *error = QString::fromLocal8Bit(e.what());
        return false;
    } catch (...) {
        if (rule.exceptionSetsError)
            *error = QStringLiteral("Unknown exception throw");
        return false;
    }
    // The rule decides only for a reply without "rc": a missingRc of -1 fails it, 0 passes it. A
    // present "rc" of 0 or 3 succeeds under both.
    if (reply.value(RcKey, rule.missingRc).toInt() >= 0)
        return true;
    *error = reply.value(ErrorKey).toString();
    return false;
}

} // namespace vek::core::modulecall
