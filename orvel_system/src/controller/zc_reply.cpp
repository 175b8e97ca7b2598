// Readers of the controller manager's JSON replies.
#include "controller/zc_reply.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <regex>

namespace orvel::hmd {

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

}  // namespace orvel::hmd
