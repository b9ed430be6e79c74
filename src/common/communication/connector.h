#pragma once

#include <QObject>

namespace vek::communication {

// Signals of a connection attempt.
class Connector : public QObject
{
    Q_OBJECT

Q_SIGNALS:
    void connected_signal();
    void error_signal();
};

} // namespace vek::communication
