// One source for the small fake extension modules; each library is built with one of the switches
// FAKE_MODULE_NO_FREE, FAKE_MODULE_SETUP_FAILS or FAKE_MODULE_THREADED (or none for the plain module).

#include "fakes/fakemodule.h"
#include "common/base/extensionapi.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <type_traits>
#include <vector>

namespace {

using vek::test::FakeModuleState;

FakeModuleState &state()
{
    static FakeModuleState s;
    return s;
}

QVariantMap *handOut(QVariantMap map)
{
    auto *result = new QVariantMap(std::move(map));
    QMutexLocker locker(&state().mutex);
    state().handedOut.append(result);
    return result;
}

#ifdef FAKE_MODULE_THREADED
struct Booking
{
    QString event;
    kvs_notify_t callback;
    void *context;
};

// Delivers queued notifications to the bookings from a thread of the module's own.
class Notifier
{
public:
    ~Notifier()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    void book(const Booking &booking)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bookings.push_back(booking);
        if (!m_thread.joinable()) {
            m_thread = std::thread([this] { run(); });
            QMutexLocker locker(&state().mutex);
            state().notifierThread = m_thread.get_id();
        }
    }

    // Forgets the bookings and queued notifications once no delivery is running.
    void clear()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idle.wait(lock, [this] { return !m_delivering; });
        m_bookings.clear();
        m_queue.clear();
    }

    void post(const QVariantMap &notification)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(notification);
        }
        m_wake.notify_all();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_stop)
                return;
            const QVariantMap notification = m_queue.front();
            m_queue.pop_front();
            const std::vector<Booking> bookings = m_bookings;
            m_delivering = true;
            lock.unlock();
            const QString event = notification.value(QStringLiteral("event")).toString();
            for (const Booking &booking : bookings) {
                if (booking.event == event)
                    booking.callback(&notification, booking.context);
            }
            lock.lock();
            m_delivering = false;
            m_idle.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    bool m_delivering = false;
    std::deque<QVariantMap> m_queue;
    std::vector<Booking> m_bookings;
    bool m_stop = false;
    std::thread m_thread;
};

Notifier &notifier()
{
    static Notifier n;
    return n;
}
#endif

} // namespace

extern "C" {

Q_DECL_EXPORT FakeModuleState *fake_module_state()
{
    return &state();
}

Q_DECL_EXPORT void fake_module_reset()
{
#ifdef FAKE_MODULE_THREADED
    notifier().clear();
#endif
    state().reset();
}

Q_DECL_EXPORT qint16 kvs_setup(const QVariantMap *configuration, QVariantMap **result)
{
    {
        QMutexLocker locker(&state().mutex);
        state().setupNames.append(configuration->value(QStringLiteral("name")).toString());
        state().setupConfigurations.append(*configuration);
    }
#ifdef FAKE_MODULE_SETUP_FAILS
    const QString error
        = configuration->value(QStringLiteral("error"), QStringLiteral("fake set-up failure")).toString();
    *result = handOut({ { QStringLiteral("rc"), -1 }, { QStringLiteral("error"), error } });
    return -1;
#else
    const auto resultIt = configuration->constFind(QStringLiteral("result"));
    if (resultIt != configuration->constEnd())
        *result = handOut(resultIt->toMap());
    return static_cast<qint16>(configuration->value(QStringLiteral("rc"), 0).toInt());
#endif
}

Q_DECL_EXPORT void kvs_invoke(const QVariantMap *request, QVariantMap **result)
{
    {
        QMutexLocker locker(&state().mutex);
        ++state().invokeCount;
    }
    const QVariantMap input = request->value(QStringLiteral("input")).toMap();
#ifdef FAKE_MODULE_THREADED
    if (request->value(QStringLiteral("mid")).toInt() == 2)
        notifier().post({ { QStringLiteral("event"), input.value(QStringLiteral("event")) },
            { QStringLiteral("payload"), input.value(QStringLiteral("payload")) } });
#endif
    QVariantMap reply { { QStringLiteral("rc"), input.value(QStringLiteral("rc"), 0) },
        { QStringLiteral("output"), QVariantMap { { QStringLiteral("echo"), input } } } };
    if (input.contains(QStringLiteral("error")))
        reply.insert(QStringLiteral("error"), input.value(QStringLiteral("error")));
    *result = handOut(std::move(reply));
}

Q_DECL_EXPORT void kvs_book(const QVariantMap *request, kvs_notify_t callback, void *context, QVariantMap **result)
{
    {
        QMutexLocker locker(&state().mutex);
        ++state().bookCount;
    }
#ifdef FAKE_MODULE_THREADED
    notifier().book({ request->value(QStringLiteral("input")).toMap().value(QStringLiteral("event")).toString(),
        callback, context });
#else
    Q_UNUSED(request);
    Q_UNUSED(callback);
    Q_UNUSED(context);
#endif
    *result = handOut({ { QStringLiteral("rc"), 0 } });
}

#ifndef FAKE_MODULE_NO_FREE
Q_DECL_EXPORT void kvs_free(QVariantMap **result)
{
    if (!*result)
        return;
    {
        QMutexLocker locker(&state().mutex);
        state().freed.append(*result);
        if (!(*result)->isEmpty())
            ++state().freedWithEntries;
    }
    delete *result;
    *result = nullptr;
}
static_assert(std::is_same_v<decltype(&kvs_free), kvs_free_t>);
#endif

} // extern "C"

static_assert(std::is_same_v<decltype(&kvs_setup), kvs_setup_t>);
static_assert(std::is_same_v<decltype(&kvs_invoke), kvs_invoke_t>);
static_assert(std::is_same_v<decltype(&kvs_book), kvs_book_t>);
