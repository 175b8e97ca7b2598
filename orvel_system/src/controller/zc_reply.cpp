// Readers of the controller manager's JSON replies.
#include "controller/zc_reply.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <nlohmann/json.hpp>
#include <regex>

namespace orvel::hmd {

// Turns the controller manager's JSON text into plain values, so that callers need not handle JSON
// errors. Text that does not parse becomes false, the unchanged reply or an empty event, depending
// on the reader. VersionFromReply catches the exceptions of the JSON and number calls, while the
// others parse without exceptions and test types before reading. ReadBridgeEvent fills its result
// in stages, so each early return leaves a consistent event.
bool IsTimeoutReply(const std::string& reply) {
  const nlohmann::json doc = nlohmann::json::parse(reply, nullptr, false);
  if (!doc.is_object()) return false;
  const auto result = doc.find("action_result");
  const auto code = doc.find("code");
  return result != doc.end() && result->is_string() && *result == "command timeout" &&
         code != doc.end() && code->is_number_integer() && *code == -1;
}

bool VersionFromReply(const std::string& reply, int32_t triplet[3]) {
  try {
    nlohmann::json doc = nlohmann::json::parse(reply);
    const std::string text = doc.at("software_version").get<std::string>();
    static const std::regex kNumber("\\d+");
    int stored = 0;
    // Takes runs of digits in order, whatever separates them: "v1.12" stores 1 and 12, and the
    // loop below adds 0. std::stoi throws on a number too large for an int, which ends in the
    // catch.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kNumber);
         it != std::sregex_iterator() && stored < 3; ++it)
      triplet[stored++] = std::stoi(it->str());
    for (; stored < 3; ++stored) triplet[stored] = 0;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string ActionResultOf(const std::string& reply) {
  // A reply that is not JSON (or lacks its result) stands for itself.
  nlohmann::json doc = nlohmann::json::parse(reply, nullptr, false);
  if (doc.is_object() && doc.contains("action_result") && doc["action_result"].is_string())
    return doc["action_result"].get<std::string>();
  return reply;
}

BridgeEvent ReadBridgeEvent(const char* text, int length) {
  BridgeEvent event;
  if (!text || length <= 0) return event;
  // The parse is bounded by the length, so the text needs no terminating null.
  const nlohmann::json doc = nlohmann::json::parse(text, text + length, nullptr, false);
  if (doc.is_discarded() || doc.is_null() || (doc.is_object() && doc.empty()) ||
      (doc.is_array() && doc.empty()))
    return event;
  // Indent -1 keeps the event on one line, and the replace handler makes dump substitute invalid
  // UTF-8 instead of throwing.
  event.logText = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!doc.is_object()) return event;
  const auto type = doc.find("type");
  if (type == doc.end() || !type->is_string() || *type != "update_firmware") return event;
  const auto state = doc.find("state");
  const auto result = doc.find("result");
  const auto percent = doc.find("percent");
  if (state == doc.end() || !state->is_string() || result == doc.end() || !result->is_string() ||
      percent == doc.end() || !percent->is_number())
    return event;
  // Reached only when all three fields have the right type; otherwise the event is logged but not
  // treated as progress.
  event.update = true;
  // The clamp comes before the cast because converting a double outside the int range is
  // undefined. The cast truncates: 0.425 becomes 42.5 and then 42.
  event.percent = static_cast<int>(
      std::clamp(percent->get<double>() * 100.0, double(INT_MIN), double(INT_MAX)));
  event.over = *state == "over";
  event.succeeded = *result == "success";
  return event;
}

}  // namespace orvel::hmd
