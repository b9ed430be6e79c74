#include "core/services/servicemodule.h"

#include "common/log/log.h"

#include <QCoreApplication>
#include <QThread>

namespace vek {

namespace {

const QString Category = QStringLiteral("common.base");

void quitWithApplication(QThread *thread)
{
    // Queued: the quit runs in the thread's own event loop once the application has left its loop.
    QObject::connect(
        QCoreApplication::instance(), &QCoreApplication::aboutToQuit, thread, &QThread::quit, Qt::QueuedConnection);
}

} // namespace

void ServiceModule::addFirstInitThread(QThread *thread)
{
    m_firstInitThreads.append(thread);
    quitWithApplication(thread);
}

void ServiceModule::addNoDbThread(QThread *thread)
{
    m_noDbThreads.append(thread);
    quitWithApplication(thread);
}

void ServiceModule::start()
{
    VEK_LOG_INFO(158, Category, "Starting module", { "name", m_name });
    startThreads(m_threads);
}

void ServiceModule::startFirstInit()
{
    VEK_LOG_INFO(4078, Category, "Starting first init module", { "name", m_name });
    startThreads(m_firstInitThreads);
}

void ServiceModule::startNoDb()
{
    VEK_LOG_INFO(4457, Category, "Starting no-DB init module", { "name", m_name });
    startThreads(m_noDbThreads);
}

void ServiceModule::startThreads(const QList<QThread *> &threads) const
{
    QCoreApplication *application = QCoreApplication::instance();
    for (QThread *thread : threads) {
        // Connected first: a thread that ends at once would otherwise finish unseen and the application
        // would go on without it.
        QObject::connect(thread, &QThread::finished, application, &QCoreApplication::quit);
        thread->start(QThread::InheritPriority);
    }
}

} // namespace vek
