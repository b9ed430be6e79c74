#pragma once

#include <QtGlobal>

#include <cstddef>

namespace vek::communication {

// A frame is a 4-byte unsigned little-endian payload length followed by the serialised message.
constexpr std::size_t FrameHeaderSize = 4;
// Received lengths from this value on are refused; valid payloads have 1 to 0x3FFFFFF bytes.
constexpr quint32 MaxFrameLength = 0x4000000;

inline void encodeFrameLength(quint32 length, unsigned char *out)
{
    out[0] = uchar(length);
    out[1] = uchar(length >> 8);
    out[2] = uchar(length >> 16);
    out[3] = uchar(length >> 24);
}

inline quint32 decodeFrameLength(const unsigned char *in)
{
    return quint32(in[0]) | quint32(in[1]) << 8 | quint32(in[2]) << 16 | quint32(in[3]) << 24;
}

} // namespace vek::communication
