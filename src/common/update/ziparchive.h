#pragma once

#include <QString>

class QIODevice;
class QuaZip;

namespace vek::update {

enum class ZipOpenResult { Opened, Empty, Failed };

// Opens zip (its device or name already set) for reading. An archive whose end record lists no entries
// answers Empty: this QuaZip refuses to open such an archive although it is a valid one.
ZipOpenResult openZipForReading(QuaZip &zip, const QString &path);
// The same over device, open for reading already; it stays open, also when zip is closed.
ZipOpenResult openZipForReading(QuaZip &zip, QIODevice &device);

} // namespace vek::update
