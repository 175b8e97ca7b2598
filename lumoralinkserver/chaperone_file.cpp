// The chaperone file's standing-origin reset on its text.
#include "lumoralinkserver/chaperone_file.h"

#include <nlohmann/json.hpp>

namespace orvel::server {

std::string ResetHeadsetStandingOrigin(const std::string& text) {
  // Members keep their order, so that everything else is written back as read.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text);
  auto universes = doc.is_object() ? doc.find("universes") : doc.end();
  if (universes != doc.end() && universes->is_structured()) {
    for (auto& entry : *universes) {
      auto id = entry.is_object() ? entry.find("universeID") : entry.end();
      if (id == entry.end() || !id->is_string() || id->get<std::string>() != kHeadsetUniverseId)
        continue;
      auto& standing = entry["standing"];
      for (int i = 0; i < 3; ++i) standing["translation"][i] = 0.0;
      standing["yaw"] = 0;
      break;
    }
  }
  return doc.dump(4);
}

}  // namespace orvel::server
