#pragma once

#include <QtGlobal>

namespace vek {

// The platform's native socket handle as it travels in queued signals.
using socket_descriptor = qintptr;

} // namespace vek
