#pragma once

#include "core/scan/coredbprivate.h"

#include <QDir>

namespace vek::core {

// Base of the facades of the storages that keep files on disk: the database facade plus the storage's
// directory, set by the storage's set-up after initWithRegistry().
class StorageDbPrivate : public CoreDbPrivate
{
public:
    using CoreDbPrivate::CoreDbPrivate;

    void setDirectory(const QString &path) { m_directory.setPath(path); }
    const QDir &directory() const { return m_directory; }

private:
    QDir m_directory;
};

} // namespace vek::core
