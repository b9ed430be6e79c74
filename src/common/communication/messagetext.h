#pragma once

#include <QString>

namespace google::protobuf {
class Message;
}

namespace vek::communication {

// The multi-line debug text of a message for log records, with secrets left out: the value of a key/value
// pair whose key names a credential header reads "***", and bytes fields show only their length.
QString messageDebugText(const google::protobuf::Message &message);

} // namespace vek::communication
