#pragma once

#include <QObject>

namespace vek::communication {

// The bytes that the channels of peers not yet trusted may hold together. Each frame such a channel reads takes
// its announced length before any of its payload is read and gives it back once its message has been taken, so
// that what they buffer and have parsed stays within the total; a frame that does not fit waits unread. Used on
// one thread.
class FrameBudget : public QObject
{
    Q_OBJECT

public:
    explicit FrameBudget(qint64 total, QObject *parent = nullptr);

    qint64 total() const { return m_total; }
    qint64 used() const { return m_used; }
    bool isSpent() const { return m_used >= m_total; }

    // Takes the bytes if they fit.
    bool take(qint64 bytes);
    void giveBack(qint64 bytes);

Q_SIGNALS:
    // A frame that waits may fit now.
    void givenBack_signal();

private:
    const qint64 m_total;
    qint64 m_used = 0;
};

} // namespace vek::communication
