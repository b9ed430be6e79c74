/*
 * Looks up parsed descriptors in one process-wide map under a read-write lock: a hit needs only
 * the read lock, while a miss builds the entry under the write lock.
 */
#include "common/update/descriptorcache.h"

#include "common/update/packagedescriptor.h"

#include <QReadLocker>
#include <QReadWriteLock>
#include <QWriteLocker>

#include <map>
#include <memory>
#include <utility>

namespace vek::update {

namespace {

using Key = std::pair<QString, bool>; // path, verified

struct Cache
{
    QReadWriteLock lock;
    std::map<Key, std::shared_ptr<const PackageDescriptor>> entries;
};

Cache &cache()
{
    static Cache instance;
    return instance;
}

} // namespace

const PackageDescriptor *cachedDescriptor(const QString &path, bool skipSignature)
{
    return sharedCachedDescriptor(path, skipSignature).get();
}

std::shared_ptr<const PackageDescriptor> sharedCachedDescriptor(const QString &path, bool skipSignature)
{
    Cache &c = cache();
    const Key key { path, !skipSignature };
    {
        // This scope must end before the write lock is taken: QReadWriteLock cannot upgrade a read
        // lock, and the thread would wait on itself.
        QReadLocker reader(&c.lock);
        const auto found = c.entries.find(key);
        if (found != c.entries.end())
            return found->second;
    }
    // Built under the write lock, so concurrent callers of one path wait for a single read and check.
    QWriteLocker writer(&c.lock);
    // Another thread may have filled the entry between the two locks, hence the second check; for
    // a key still missing, this inserts a null pointer.
    std::shared_ptr<const PackageDescriptor> &entry = c.entries[key];
    if (!entry) {
        try {
            auto descriptor = std::make_unique<PackageDescriptor>(path, skipSignature);
            descriptor->parse();
            entry = std::move(descriptor);
        } catch (...) {
            // Left in place, the null entry would be returned as a hit by the read path.
            c.entries.erase(key);
            throw;
        }
    }
    return entry;
}

void removeCachedDescriptor(const QString &path)
{
    Cache &c = cache();
    QWriteLocker writer(&c.lock);
    c.entries.erase(Key { path, true });
    c.entries.erase(Key { path, false });
}

} // namespace vek::update
