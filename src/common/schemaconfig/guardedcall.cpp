/*
 * Runs a callable and turns whatever it throws into a text and a log record, so that callers see
 * failures as values. The guarded forms report an error, the one with result pointers building on
 * the one that returns the text, while a failed follow-up step is logged as a warning and goes no
 * further.
 */
#include "common/schemaconfig/guardedcall.h"

#include "common/base/exception.h"
#include "common/log/log.h"
#include "common/schemaconfig/enginecommon.h"

#include <exception>

namespace vek::schemaconfig {

QString currentExceptionText()
{
    try {
        // Throws the current exception again to sort it by type; with none being handled this
        // would end the program.
        throw;
    } catch (const Exception &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return QStringLiteral("Unknown exception");
    }
}

QString runGuarded(const char *operation, const std::function<void()> &body)
{
    QString error;
    try {
        body();
        return {};
    } catch (...) {
        error = currentExceptionText();
    }
    // An exception can carry an empty message, which callers would take for success.
    if (error.isEmpty())
        error = QStringLiteral("Unknown exception");
    VEK_LOG_ERROR(1780, BaseCategory, "Configuration operation failed", { "operation", QString::fromLatin1(operation) },
        { "error", error });
    return error;
}

void runFollowUp(const char *step, const std::function<void()> &body)
{
    QString error;
    try {
        body();
        return;
    } catch (...) {
        error = currentExceptionText();
    }
    VEK_LOG_WARNING(1783, BaseCategory, "Follow-up of a stored configuration change failed",
        { "step", QString::fromLatin1(step) }, { "error", error });
}

void runGuarded(const char *operation, bool *result, QString *errorMessage, const std::function<void()> &body)
{
    *result = false;
    const QString failure = runGuarded(operation, body);
    if (failure.isEmpty())
        return;
    *result = false;
    *errorMessage = failure;
}

} // namespace vek::schemaconfig
