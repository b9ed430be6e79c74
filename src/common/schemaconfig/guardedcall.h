#pragma once

#include <QString>

#include <functional>

namespace vek::schemaconfig {

// The text of the exception being handled; call only inside a catch block.
QString currentExceptionText();

// Runs body and turns whatever it throws into a text, so that no failure leaves a slot that a
// blocking queued connection runs on the owner thread. The failure is logged with the operation's
// name; the result is empty when body ran through.
QString runGuarded(const char *operation, const std::function<void()> &body);

// The same for an owner-thread slot with a result and a message: *result starts false, and a failure
// sets it false again and puts the text in *errorMessage.
void runGuarded(const char *operation, bool *result, QString *errorMessage, const std::function<void()> &body);

// The same for a step that follows a change already stored and in force: the failure is logged and
// the change stays reported as done.
void runFollowUp(const char *step, const std::function<void()> &body);

} // namespace vek::schemaconfig
