#pragma once

#include <QHash>
#include <QMetaType>
#include <QObject>
#include <QReadWriteLock>

#include <type_traits>

namespace vek {

// The table of service objects, keyed by the meta-type id of the service's pointer type. It never owns:
// the hosting program keeps the services alive for as long as the registry is used. The process has one
// (instance()), through which services reach each other; a test may make its own.
class ServiceRegistry
{
public:
    ServiceRegistry();
    ~ServiceRegistry();

    // The process-wide table, made on first use.
    static ServiceRegistry *instance();

    // Inserts or replaces the entry for T.
    template <class T> void add(T *service)
    {
        static_assert(std::is_base_of_v<QObject, T>, "services are QObjects");
        addObject(QMetaType::fromType<T *>().id(), service);
    }

    // Inserts or replaces the entry under a pointer type's meta-type id.
    void add(int typeId, QObject *service) { addObject(typeId, service); }

    // The service entered for T, or null when there is none or it is not a T.
    template <class T> T *get() const
    {
        static_assert(std::is_base_of_v<QObject, T>, "services are QObjects");
        return qobject_cast<T *>(object(QMetaType::fromType<T *>().id()));
    }

private:
    Q_DISABLE_COPY(ServiceRegistry)

    void addObject(int typeId, QObject *service);
    QObject *object(int typeId) const;

    mutable QReadWriteLock m_lock;
    QHash<int, QObject *> m_services;
};

} // namespace vek
