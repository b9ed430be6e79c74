#pragma once

#include <QtGlobal>

namespace vek::test {

// A port of 127.0.0.1 that the test holds: a socket bound to it that does not listen. A port picked and let
// go may be taken by whichever listener binds next, this program's own or another test's in a parallel run;
// a held one is never given to a socket that asks for any free port, and a connect to it is refused at once.
// The socket is bound with SO_REUSEADDR, as PostgreSQL and nginx bind theirs: a server handed the port binds
// and listens on it while it stays held, and finds it free again when it starts anew.
class LoopbackPort
{
public:
    // Throws std::runtime_error when no port can be bound.
    LoopbackPort();
    ~LoopbackPort();

    LoopbackPort(const LoopbackPort &) = delete;
    LoopbackPort &operator=(const LoopbackPort &) = delete;

    quint16 number() const { return m_number; }

private:
    int m_socket = -1;
    quint16 m_number = 0;
};

} // namespace vek::test
