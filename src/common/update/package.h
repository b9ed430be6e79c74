#pragma once

#include "common/update/packagetypes.h"

#include <QList>
#include <QString>
#include <QVariantList>

namespace vek::update {

// The in-memory copy of one package row: which engine it belongs to, its version and state, where its
// folder, archive and descriptor lie below the packages directory of its content type.
struct Package
{
    QString engineId;
    QString name;
    QString type;
    QString version;
    QString arcPath; // folder "/" archive file name
    QString descPath; // folder "/packagedescriptor.yml"
    PackageState state = PackageState::Downloading;
    quint64 dTime = 0; // ms since the epoch, UTC
    QString folder; // one path component
    // Whether the package was made here; its descriptor is then read without the signature check.
    bool generated = false;
};

using Packages = QList<Package>;

// The record of one result row of the package commands. Cells: engine id, version, name, type, folder,
// archive file name, state, download time, and the generated flag (cell 8; a row without it reads false).
// A cell that does not convert reads as its type's empty value.
Package packageFromRow(const QVariantList &row);

} // namespace vek::update
