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

// What the bridge takes from one event the controller manager sends it.
struct BridgeEvent {
  // The event as compact JSON for the log; empty when the event is dropped unlogged (no text,
  // not JSON, null, or an empty object or array).
  std::string logText;
  // A firmware update event ("type" "update_firmware") with its "state" and "result" strings
  // and its "percent" number.
  bool update = false;
  int percent = 0;         // "percent" is a fraction of 1; here times 100, held within an int
  bool over = false;       // "state" is "over"
  bool succeeded = false;  // "result" is "success"
};
BridgeEvent ReadBridgeEvent(const char* text, int length);

}  // namespace orvel::hmd
