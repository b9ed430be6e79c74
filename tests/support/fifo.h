#pragma once

#include <QString>

#include <functional>
#include <initializer_list>

namespace vek::test {

// A FIFO for the tests of what must not wait on one: without a writer, or with a writer that is open and
// sends nothing. A reader that waits on it all the same is let go by letGo(), so that such a test fails
// instead of holding its program.
class Fifo
{
public:
    enum Writer { NoWriter, SilentWriter };

    explicit Fifo(const QString &path, Writer writer = NoWriter);
    // Lets go whatever still waits, as far as it has reached the FIFO.
    ~Fifo();
    Fifo(const Fifo &) = delete;
    Fifo &operator=(const Fifo &) = delete;

    const QString &path() const { return m_path; }
    // The silent writer goes, and a reader waiting for a writer gets one that closes at once: both reads end.
    void letGo();

private:
    QString m_path;
    int m_silentWriter = -1;
};

// Runs work on a thread of its own; false when it has not returned within timeoutMs. Work that still waits
// on one of fifos is then let go until it returns, so that the failure does not hold the test.
bool returnsWithoutWaiting(
    const std::function<void()> &work, std::initializer_list<Fifo *> fifos, int timeoutMs = 5000);

} // namespace vek::test
