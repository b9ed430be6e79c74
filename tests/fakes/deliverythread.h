#pragma once

#include "common/base/extensionapi.h"
#include "common/base/sanitizerannotations.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vek::test {

// The notifying side of a fake extension module: keeps the bookings under a key of the module's choosing
// and hands posted records to them from a thread of its own, as a real module calls back from its threads.
// Each record reaches every booking of its key, one call after the other, as a pointer that is valid for
// that call only: the record stays the module's.
class DeliveryThread
{
public:
    DeliveryThread()
        : m_thread([this] { run(); })
    {
    }

    ~DeliveryThread()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
            published();
        }
        m_wake.notify_all();
        m_thread.join();
    }

    DeliveryThread(const DeliveryThread &) = delete;
    DeliveryThread &operator=(const DeliveryThread &) = delete;

    void book(const QString &key, kvs_notify_t callback, void *context)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bookings.push_back({ key, callback, context });
        published();
    }

    // The keys of the bookings, in booking order.
    QStringList bookedKeys() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QStringList keys;
        for (const Booking &booking : m_bookings)
            keys.append(booking.key);
        return keys;
    }

    // Queues the records for the bookings of the key, or for every booking.
    void post(const QString &key, const QList<QVariantMap> &records, bool everyBooking = false)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back({ key, records, everyBooking });
            published();
        }
        m_wake.notify_all();
    }

    // Until everything posted has been delivered; false on time-out.
    bool waitIdle(int timeoutMs) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_idle.wait_for(
            lock, std::chrono::milliseconds(timeoutMs), [this] {
            observed();
            return m_queue.empty() && !m_delivering;
        });
    }

    // Waits for a delivery in progress, then forgets the bookings (whose contexts may be gone next) and
    // what is still queued.
    void clear()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idle.wait(lock, [this] {
            observed();
            return !m_delivering;
        });
        m_bookings.clear();
        m_queue.clear();
        published();
        m_idle.notify_all();
    }

    std::thread::id id() const { return m_thread.get_id(); }

private:
    struct Booking
    {
        QString key;
        kvs_notify_t callback;
        void *context;
    };

    struct Post
    {
        QString key;
        QList<QVariantMap> records;
        bool everyBooking;
    };

    // A condition wait re-takes the mutex inside the standard library, where ThreadSanitizer does not look
    // when it ignores uninstrumented modules: every change made under the mutex is published by hand, and
    // every wait's check takes it.
    void published() const { sanitizerRelease(&m_mutex); }
    void observed() const { sanitizerAcquire(&m_mutex); }

    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] {
                observed();
                return m_stop || !m_queue.empty();
            });
            if (m_stop)
                return;
            const Post post = m_queue.front();
            m_queue.pop_front();
            const std::vector<Booking> bookings = m_bookings;
            m_delivering = true;
            published();
            lock.unlock();
            for (const QVariantMap &record : post.records) {
                for (const Booking &booking : bookings) {
                    if (post.everyBooking || booking.key == post.key)
                        booking.callback(&record, booking.context);
                }
            }
            lock.lock();
            m_delivering = false;
            published();
            m_idle.notify_all();
        }
    }

    mutable std::mutex m_mutex; // guards everything below but the thread
    std::condition_variable m_wake;
    mutable std::condition_variable m_idle;
    std::vector<Booking> m_bookings;
    std::deque<Post> m_queue;
    bool m_delivering = false;
    bool m_stop = false;
    std::thread m_thread; // last: it starts once the rest exists
};

} // namespace vek::test
