#pragma once

#include <QList>
#include <QString>

class QThread;

namespace vek {

// A named group of service threads, one list per way the core can start. Threads started through it end
// the application when they finish; threads added to it are asked to quit when the application quits.
// Holds non-owning pointers.
class ServiceModule
{
public:
    QString name() const { return m_name; }
    void setName(const QString &name) { m_name = name; }

    // The normal list is the host's to fill.
    QList<QThread *> threads() const { return m_threads; }
    void setThreads(const QList<QThread *> &threads) { m_threads = threads; }
    QList<QThread *> firstInitThreads() const { return m_firstInitThreads; }
    QList<QThread *> noDbThreads() const { return m_noDbThreads; }

    void addFirstInitThread(QThread *thread);
    void addNoDbThread(QThread *thread);

    void start();
    void startFirstInit();
    void startNoDb();

private:
    void startThreads(const QList<QThread *> &threads) const;

    QString m_name;
    QList<QThread *> m_threads;
    QList<QThread *> m_firstInitThreads;
    QList<QThread *> m_noDbThreads;
};

} // namespace vek
