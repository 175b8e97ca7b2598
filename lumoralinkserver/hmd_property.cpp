// The headset settings object: read rules, compact sorted dump, one settings lock.
#include "lumoralinkserver/hmd_property.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "lumoralinkserver/server_log.h"
#include "serial/orvelhmd_serial_api_c.h"

namespace orvel::server {
namespace {

class FileStore final : public PropertyStore {
 public:
  int Read(char* buffer, int capacity) override {
    return olGetPropertyDataFromFile(buffer, capacity);
  }
  int Write(const char* text, int length) override { return olSetPropertyDataToFile(text, length); }
};

FileStore gFileStore;
std::atomic<PropertyStore*> gStore{nullptr};
std::mutex gSettingsMutex;
HmdSettings gSettings;

PropertyStore& Store() {
  PropertyStore* s = gStore.load();
  return s ? *s : gFileStore;
}

constexpr size_t kPropertyBufferSize = 512;

bool SaveLocked() {
  std::string text = HmdPropertyText(gSettings);
  return Store().Write(text.data(), static_cast<int>(text.size())) == 1;
}

void SaveOrLog() {
  if (!SaveLocked()) SERVER_LOG_ERROR("Failed to SaveHmdProperty");
}

}  // namespace

void SetPropertyStore(PropertyStore* store) { gStore.store(store); }

HmdSettings GetHmdSettings() {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  return gSettings;
}

void SetHmdSettings(const HmdSettings& settings) {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  gSettings = settings;
}

void ResetHmdSettingsForRun() {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  gSettings.luminance = 3;
  gSettings.htmode = 1;
}

std::string HmdPropertyText(const HmdSettings& s) {
  nlohmann::json j = nlohmann::json::object();
  j["lux"] = s.luminance;
  j["htmode"] = s.htmode;
  j["userheight"] = s.userHeight;
  j["chapPlayAreaSize"] = s.chapPlayAreaSize;
  j["chapNumPolygon"] = s.chapNumPolygon;
  j["audiopreview"] = s.audioPreview;
  j["isChaperoneInitNeeded"] = s.isChaperoneInitNeeded;
  j["heightUpperMargin"] = static_cast<double>(s.heightUpperMargin);
  j["heightLowerMargin"] = static_cast<double>(s.heightLowerMargin);
  j["heuristicSuppressionEnable"] = s.heuristicSuppressionEnable;
  j["relocalizationEnable"] = s.relocalizationEnable;
  return j.dump();  // the object's map keeps its keys in ascending byte order
}

namespace {

// A whole number of the property store as the JSON library reads one (a fraction is cut), with
// a number too large for 64 bits refused as a type fault rather than converted out of range.
int64_t WholeNumber(const nlohmann::json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!(d > -9.2e18 && d < 9.2e18))
      throw nlohmann::json::type_error::create(302, "number out of range", &value);
    return static_cast<int64_t>(d);
  }
  return value.get<int64_t>();
}

// A margin: a number in 0…1, else nothing.
std::optional<float> Margin(const nlohmann::json& value) {
  const double d = value.get<double>();
  if (d >= 0.0 && d <= 1.0) return static_cast<float>(d);
  return std::nullopt;
}

}  // namespace

bool GetHmdProperty() {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  // One byte short of the buffer: the store copies without a terminator, and the text must end
  // inside the buffer however long the file is.
  char buffer[kPropertyBufferSize] = {};
  if (Store().Read(buffer, static_cast<int>(kPropertyBufferSize - 1)) != 1) {
    SaveOrLog();
    return false;
  }
  HmdSettings next = gSettings;
  try {
    nlohmann::json j = nlohmann::json::parse(buffer);
    const int64_t lux = WholeNumber(j.at("lux"));
    const int64_t htmode = WholeNumber(j.at("htmode"));
    const int64_t userHeight = WholeNumber(j.at("userheight"));
    const int64_t playArea = WholeNumber(j.at("chapPlayAreaSize"));
    const int64_t polygons = WholeNumber(j.at("chapNumPolygon"));
    bool audioPreview = j.at("audiopreview").get<bool>();
    bool chaperoneInit = j.at("isChaperoneInitNeeded").get<bool>();
    float upper = next.heightUpperMargin;
    float lower = next.heightLowerMargin;
    bool suppression = next.heuristicSuppressionEnable;
    bool relocalization = next.relocalizationEnable;
    if (auto it = j.find("heightUpperMargin"); it != j.end()) upper = Margin(*it).value_or(upper);
    if (auto it = j.find("heightLowerMargin"); it != j.end()) lower = Margin(*it).value_or(lower);
    if (auto it = j.find("heuristicSuppressionEnable"); it != j.end())
      suppression = it->get<bool>();
    if (auto it = j.find("relocalizationEnable"); it != j.end()) relocalization = it->get<bool>();

    next.luminance = lux < 1 ? 3 : static_cast<int>(lux);
    next.htmode = static_cast<int>(htmode);
    // The height is published as one byte of centimetres; a value that does not fit would be
    // published and saved back wrapped.
    next.userHeight = (userHeight < 0 || userHeight > 255) ? 170 : static_cast<int>(userHeight);
    next.chapPlayAreaSize = (playArea >= 130 && playArea <= 200) ? static_cast<int>(playArea) : 170;
    next.chapNumPolygon = polygons == 4 ? 4 : 100;
    next.audioPreview = audioPreview;
    next.isChaperoneInitNeeded = chaperoneInit;
    next.heightUpperMargin = upper;
    next.heightLowerMargin = lower;
    next.heuristicSuppressionEnable = suppression;
    next.relocalizationEnable = relocalization;
  } catch (const nlohmann::json::exception&) {
    SERVER_LOG_ERROR("HMD Property Error.");
    SaveOrLog();
    return false;
  }
  gSettings = next;
  SaveOrLog();
  return true;
}

bool SaveHmdProperty() {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  return SaveLocked();
}

bool ChangeAndSaveHmdSettings(const std::function<void(HmdSettings&)>& change) {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  change(gSettings);
  return SaveLocked();
}

}  // namespace orvel::server
