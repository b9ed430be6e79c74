#pragma once

#include <QDir>
#include <QString>

namespace vek::update {

enum class FolderRemoval {
    Removed,
    Absent, // root holds no entry of that name
    Refused, // not a plain folder name: nothing was touched
    Failed,
};

// Removes root's entry of that name: never root itself nor anything outside it. A link is unlinked, not
// followed. Logs nothing; the caller reports a refusal or failure as its own.
FolderRemoval removeFolderBelow(const QDir &root, const QString &name);

} // namespace vek::update
