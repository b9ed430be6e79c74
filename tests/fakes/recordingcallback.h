#pragma once

#include <QList>
#include <QVariantMap>

#include <mutex>
#include <thread>

namespace vek::test {

// A module callback that keeps what each call is handed: a copy of the record, the context pointer as given
// (never dereferenced, so a wrong one shows as a mismatch) and the calling thread. Process-wide; call
// clear() in each test's set-up.
class RecordingCallback
{
public:
    struct Delivery
    {
        QVariantMap record;
        const void *context = nullptr;
        std::thread::id thread;
    };

    static void callback(const QVariantMap *record, void *context)
    {
        std::lock_guard<std::mutex> lock(mutex());
        list().append({ *record, context, std::this_thread::get_id() });
    }

    static QList<Delivery> deliveries()
    {
        std::lock_guard<std::mutex> lock(mutex());
        return list();
    }

    static void clear()
    {
        std::lock_guard<std::mutex> lock(mutex());
        list().clear();
    }

private:
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static QList<Delivery> &list()
    {
        static QList<Delivery> l;
        return l;
    }
};

} // namespace vek::test
