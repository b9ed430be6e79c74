#pragma once

#include <QString>

#include <memory>

namespace vek::update {

class PackageDescriptor;

// The process-wide cache of parsed package descriptors. A descriptor read with the signature check on is
// kept apart from one read without it, so a caller that verifies is never handed an unverified descriptor.
//
// Returns the descriptor for (path, skipSignature), reading and parsing it on a miss; throws what reading
// or parsing threw, and then caches nothing. The pointer stays valid until the entry is removed.
const PackageDescriptor *cachedDescriptor(const QString &path, bool skipSignature);
// The same entry, kept alive for the holder even when another thread removes it meanwhile.
std::shared_ptr<const PackageDescriptor> sharedCachedDescriptor(const QString &path, bool skipSignature);
// Drops both entries of the path, verified and unverified, and deletes their descriptors.
void removeCachedDescriptor(const QString &path);

} // namespace vek::update
