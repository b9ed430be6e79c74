#pragma once

#include <QtGlobal>

#include <functional>

// A module keeps event bookings for the life of the process, longer than a client may live. So a client
// books with a token as the context, not with itself, and its callback reaches the client only through the
// token, which finds the client only until the client forgets it.
namespace vek::core::bookingtokens {

// A new token for client, never 0; a booking's context is reinterpret_cast<void *>(token).
quintptr add(void *client);
// From its return on the token finds nothing, and a callback that was using the client through it is done.
void forget(quintptr token);
// Runs use with the client of a booking's context while the client cannot be forgotten; false, without
// running it, when it is gone. use must not add or forget tokens.
bool withClient(void *context, const std::function<void(void *client)> &use);

} // namespace vek::core::bookingtokens
