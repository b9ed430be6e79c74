#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>

namespace vek::test {

// Feeds the input's byte stream, cut into chunks the input also decides, to the base channel's decoder and
// to RestChannel::receive, and compares what each decodes with what it decodes from the stream in one piece.
// Returns an empty text when they agree and Qt warned of nothing, else what differed or what Qt said.
// RestChannel reads from memory through recv and poll: a program that builds this file links with
// -Wl,--wrap=recv,--wrap=poll.
QString checkChannelFrames(const uint8_t *data, size_t size);

} // namespace vek::test
