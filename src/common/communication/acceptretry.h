#pragma once

#include <QString>

#include <functional>

class QTcpServer;

namespace vek::communication {

// How long a listener waits after a failed accept before it accepts again.
constexpr int AcceptRetryMs = 200;

// QTcpServer pauses itself when an accept fails for want of descriptors or memory, and would stay silent while
// still listening. Has the server accept again after each such failure, AcceptRetryMs later; the waiting
// connections stay queued for that attempt. `report` is told each failure (the server's error and the pause).
void resumeAcceptingAfterErrors(QTcpServer *server, std::function<void(const QString &error, int retryMs)> report);

} // namespace vek::communication
