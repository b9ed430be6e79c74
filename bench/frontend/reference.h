#pragma once

#include <QtGlobal>

#include <google/protobuf/message_lite.h>

#include <string>

// Reference back ends for bench/frontend/run.sh: what the front end's request path costs with a back end
// that does nothing beyond the channel's socket calls, on the same listener options as RestServer.
//   pooled false: one thread, all connections in one epoll loop;
//   pooled true: the system's shape, an accepting thread handing each connection to a pool thread that
//   makes the channel's blocking calls (non-blocking mode, peer name, frame read, reply, shutdown, drain,
//   close).
// Both answer every request with the same 200 "ok" frame and run until the process ends.
int serveReference(quint16 port, bool pooled);

// The message as the channel frames it: its length, then its bytes.
std::string frameOf(const google::protobuf::MessageLite &message);
