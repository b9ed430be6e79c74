#pragma once

#include "common/workflow/blockregistry.h"

namespace vek::test {

// Registers fake block types under the names the embedded configuration workflows use, each accepting
// exactly the options those definitions give:
//   "ValidateSession"  knows two API keys (option "session_id"): "good-key", user "tester" with role "admin"
//                      and every right, and "read-key", user "reader" with role "help_desk" and only "read"
//                      on the area "rule". Another key leaves "_validation.statuscode" = 401 and fails; a
//                      "role" or "rights" the user lacks leaves 403 and fails. On success sets the variable
//                      named by "user_name" to the user's name;
//   working blocks     (ParseJsonBody, GetItem, ..., UpgradeConfig) fail when the request header "x-fail"
//                      names their type, leaving header "x-reason" (when given) in the variable named by
//                      "errorMessage" and {"invalid": <type>} in "errorMap"; otherwise set the variable named by
//                      "output" to a map of the block's type and its resolved options (CreateItem: to the new id "42");
//   "RestResponse"     answers "response.code" with "response.body", maps and lists as compact JSON;
//   "ErrorRestResponse" answers "response.code" with {"err": "response.body"} as compact JSON;
//   "Empty"            succeeds.
void registerFakeConfigBlocks(workflow::BlockRegistry &registry);

} // namespace vek::test
