/*
 * Gives Qt's meta-type system the names by which signals and slots look up the scan types, with
 * several names leading to one C++ type.
 */
#include "core/scan/scanmetatypes.h"

#include "core/scan/scanrequest.h"
#include "core/scan/scanresult.h"
#include "core/scan/scanresultcodes.h"

#include <QList>
#include <QMetaType>

namespace vek::core {

void registerScanMetaTypes()
{
    // The initializer of a function-local static runs once, and concurrent first callers wait for
    // it.
    static const bool registered = [] {
        qRegisterMetaType<ScanRequest>("vek::core::ScanRequest");
        qRegisterMetaType<ScanRequest>("ScanRequest");
        qRegisterMetaType<QList<ScanResult>>("QList<vek::core::ScanResult>");
        // The QVector spelling is registered for the QList type, so both names resolve to one
        // type.
        qRegisterMetaType<QList<ScanResult>>("QVector<vek::core::ScanResult>");
        qRegisterMetaType<QList<ScanResult>>("QList<ScanResult>");
        qRegisterMetaType<QList<ScanResult>>("QVector<ScanResult>");
        qRegisterMetaType<Verdict>("vek::Verdict");
        qRegisterMetaType<Verdict>("vek::core::ScanVerdict");
        qRegisterMetaType<Verdict>("ScanVerdict");
        return true;
    }();
    Q_UNUSED(registered);
}

} // namespace vek::core
