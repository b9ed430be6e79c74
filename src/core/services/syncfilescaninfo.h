#pragma once

#include <QMetaType>
#include <QString>

namespace vek::communication {
class BaseChannel;
}

namespace vek::core {

// One synchronous scan whose client waits for its answer; made by the host, released by the responder slot
// that receives it.
struct SyncFileScanInfo
{
    QString dataId;
    communication::BaseChannel *channel = nullptr; // the REST request's channel
};

} // namespace vek::core

Q_DECLARE_METATYPE(vek::core::SyncFileScanInfo *)
