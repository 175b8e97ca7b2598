// Readers of the controller manager's JSON replies, apart from the bridge that asks for them.
#pragma once

#include <cstdint>
#include <string>

namespace orvel::hmd {

// The controller manager's own reply to a request the service did not answer in time.
bool IsTimeoutReply(const std::string& reply);

// The first three numbers of the reply's "software_version" string into `triplet`, the missing
// ones 0. False when the reply is not JSON, has no such string or holds a number too large for
// an int; `triplet` may then be partly written.
bool VersionFromReply(const std::string& reply, int32_t triplet[3]);

// The reply's "action_result" when it is a string; otherwise the whole reply.
std::string ActionResultOf(const std::string& reply);

}  // namespace orvel::hmd
