#pragma once

#include "common/workflow/blockregistry.h"

#include <functional>

namespace vek::test {

// Registers the fake block types that workflow tests build their definitions from:
//   "SetVariable"  sets option "name" to option "value" (literal or &reference); succeeds unless the
//                  optional bool "result" is false;
//   "Fail"         returns false, or throws vek::Exception with option "message" when it is given;
//   "ThrowRest"    throws vek::RestException with options "status" and "message";
//   "Reply"        sends a last response with options "code" and "body";
//   "WaitForRun"   waits on the engine's run-end condition until runEnded() holds; false after option
//                  "timeoutMs" (default 5000) without it;
//   "Meet"         waits until option "count" runs have reached a Meet block of this registry, so that they
//                  are in it at once; false after option "timeoutMs" (default 5000) without them.
void registerFakeBlocks(workflow::BlockRegistry &registry, std::function<bool()> runEnded = {});

} // namespace vek::test
