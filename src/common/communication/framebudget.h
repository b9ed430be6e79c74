#pragma once

#include <QObject>

namespace vek::communication {

// The bytes that the channels of peers not yet trusted may hold together: what has arrived of their frames and
// what their parsed messages cost until taken. A channel takes bytes before it reads them where it can wait, and
// is charged for what it already holds where it cannot; what does not fit waits unread. Frames read in part could
// hold all of it, each waiting for the others: one frame at a time may go past the total, up to its end, so that
// they finish. Used on one thread.
class FrameBudget : public QObject
{
    Q_OBJECT

public:
    explicit FrameBudget(qint64 total, QObject *parent = nullptr);

    qint64 total() const { return m_total; }
    qint64 used() const { return m_used; }
    // All taken, or bytes were refused since any last came back.
    bool isSpent() const { return m_short || m_used >= m_total; }

    // Takes the bytes if they fit, or past the total for the one frame that may go past it: the holder's, or the
    // first refused while none is. That frame's end is said with endOverdraft().
    bool take(qint64 bytes, const void *holder);
    void endOverdraft(const void *holder);
    // Takes the bytes whether they fit or not: they are held already.
    void charge(qint64 bytes);
    // Also when none are given back, a holder that was refused bytes going away lets the others try again.
    void giveBack(qint64 bytes);

Q_SIGNALS:
    // A frame that waits may fit now.
    void givenBack_signal();

private:
    const qint64 m_total;
    qint64 m_used = 0;
    bool m_short = false;
    const void *m_overdraft = nullptr;
};

} // namespace vek::communication
