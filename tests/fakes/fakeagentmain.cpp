// A fake agent as a program of its own, for what one process cannot show: a local agent of another user.
// Usage: vek-fakeagent <local socket path> [wait ms]
// Connects, says hello with a status and waits for the server's answer. Prints and exits with:
//   "heartbeat" 0: admitted (a heartbeat came); "closed" 3: the server closed the connection;
//   "connect failed" 2; "no answer" 4.
#include "fakes/fakeagent.h"

#include <QString>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fputs("usage: vek-fakeagent <socket path> [wait ms]\n", stderr);
        return 1;
    }
    const int waitMs = argc > 2 ? std::atoi(argv[2]) : 5000;
    auto agent = vek::test::FakeAgent::connectLocal(QString::fromLocal8Bit(argv[1]));
    if (!agent) {
        std::puts("connect failed");
        return 2;
    }
    agent->send({ vek::test::controlHello(), vek::test::statusMessage() });
    if (agent->receive(waitMs)) {
        std::puts("heartbeat");
        return 0;
    }
    const bool closed = agent->waitForClose(0);
    std::puts(closed ? "closed" : "no answer");
    return closed ? 3 : 4;
}
