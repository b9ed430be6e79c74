#include "copyfile.h"

#include <QByteArray>
#include <QFile>

namespace vek {

bool copyFile(const QString &source, const QString &target)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    constexpr qint64 BlockSize = 256 * 1024;
    QByteArray block(BlockSize, Qt::Uninitialized);
    for (;;) {
        const qint64 read = in.read(block.data(), BlockSize);
        if (read == 0)
            break;
        if (read < 0 || out.write(block.constData(), read) != read) {
            out.remove();
            return false;
        }
    }
    if (!out.setPermissions(in.permissions()) || !out.flush()) {
        out.remove();
        return false;
    }
    return true;
}

} // namespace vek
