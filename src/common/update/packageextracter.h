#pragma once

#include "common/update/oneshotthread.h"
#include "common/update/packagetypes.h"

#include <QString>

class QFile;
class QuaZip;
struct QuaZipFileInfo64;

namespace vek::update {

// A one-shot thread that unpacks a package's ZIP file into the folder the ZIP file lies in, keeping each
// entry's permissions (never group- or other-writable), and then deletes the ZIP file. Entries that
// would land outside that folder, go through a link or replace the package's descriptor are refused.
// The owner reads the accessors once wait() has returned and then deletes the thread.
class PackageExtracter : public OneShotThread
{
public:
    // Takes the archive; a null state makes the work allocate one, which the owner then frees (stateOwned()).
    PackageExtracter(QFile *archive, PackageState *state);
    ~PackageExtracter() override;

    bool succeeded() const { return m_succeeded; }
    const QString &targetFolder() const { return m_targetFolder; }
    PackageState *state() const { return m_state; }
    bool stateOwned() const { return m_stateOwned; }

protected:
    void work() override;
    // True when the volume of path has more than bytes free.
    virtual bool hasFreeSpace(qint64 bytes, const QString &path);

private:
    void extract();
    void extractEntry(QuaZip &zip, const QString &zipName, QByteArray *buffer);
    QString destinationOf(const QuaZipFileInfo64 &info, const QString &zipName) const;

    QFile *m_archive;
    PackageState *m_state;
    bool m_succeeded = false;
    bool m_stateOwned = false;
    QString m_targetFolder;
};

} // namespace vek::update
