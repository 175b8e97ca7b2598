// The tracking runtime's side of the driver interface, played in-process.
#include "vrhost/vr_host.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace orvel::vrhost {

namespace {
// A rotation and translation; Of() takes the driver pose's quaternion and vector.
struct RigidTransform {
  // Row-major: r[row][column], so a point p maps to r * p + t, with the translation kept apart in
  // t instead of in a fourth column.
  double r[3][3];
  double t[3];
  static RigidTransform Of(const vr::HmdQuaternion_t& q, const double v[3]) {
    RigidTransform x{};
    // The quaternion need not be unit length: dividing by the squared norm n inside s normalizes
    // it without a square root. For w=2, z=2, x=y=0, n is 8 and s is 0.25, so r[0][0] = 1 - 0.25*4
    // = 0, r[0][1] = 0.25*(0 - 4) = -1 and r[1][0] = 1: a quarter turn about z, the same as for
    // the normalized quaternion.
    const double n = q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z;
    const double s = n > 0.0 ? 2.0 / n : 0.0;  // an all-zero quaternion reads as no rotation
    const double w = q.w, a = q.x, b = q.y, c = q.z;
    x.r[0][0] = 1 - s * (b * b + c * c);
    x.r[0][1] = s * (a * b - w * c);
    x.r[0][2] = s * (a * c + w * b);
    x.r[1][0] = s * (a * b + w * c);
    x.r[1][1] = 1 - s * (a * a + c * c);
    x.r[1][2] = s * (b * c - w * a);
    x.r[2][0] = s * (a * c - w * b);
    x.r[2][1] = s * (b * c + w * a);
    x.r[2][2] = 1 - s * (a * a + b * b);
    for (int i = 0; i < 3; ++i) x.t[i] = v[i];
    return x;
  }
};

// a ∘ b: b's coordinates into a's frame's parent.
RigidTransform Compose(const RigidTransform& a, const RigidTransform& b) {
  // The value-initialization matters, because the rotation is summed into x.r with += and has to
  // start from zero.
  RigidTransform x{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) x.r[i][j] += a.r[i][k] * b.r[k][j];
    // The translation is a.t plus b.t turned by a's rotation, so the argument order counts. If a
    // is a quarter turn about z placed at (1,0,0) and b only shifts by (1,0,0), b's shift turns
    // into (0,1,0) and the result sits at (1,1,0).
    x.t[i] = a.t[i];
    for (int k = 0; k < 3; ++k) x.t[i] += a.r[i][k] * b.t[k];
  }
  return x;
}

// The thumb's and the index finger's proximal bones, which show the thumb pose and the curl.
std::string BonesText(const std::vector<vr::VRBoneTransform_t>& bones) {
  // Both start as the identity rotation, which is what gets printed when the list is empty or too
  // short.
  vr::HmdQuaternionf_t thumb{1, 0, 0, 0}, index{1, 0, 0, 0};
  // Index 7 is the highest one read, so at least eight bones are needed. With fewer, neither bone
  // is taken, even if bone 3 exists.
  if (bones.size() > 7) {
    thumb = bones[3].orientation;
    index = bones[7].orientation;
  }
  char buf[128];
  std::snprintf(buf, sizeof(buf), "thumb=(%.3f %.3f %.3f %.3f) index=(%.3f %.3f %.3f %.3f)",
                double(thumb.w), double(thumb.x), double(thumb.y), double(thumb.z), double(index.w),
                double(index.x), double(index.y), double(index.z));
  return buf;
}
}  // namespace

// Turns the raw stored bytes into text according to the tag. A numeric or bool value is decoded
// only when its byte count matches the type exactly; otherwise it falls through to the
// size-and-tag description at the end, so an int32 tag with 8 bytes gives "(8 bytes, tag ...)" and
// nothing is read past the buffer.
std::string PropertyValue::AsString() const {
  char buf[64];
  switch (tag) {
    case vr::k_unStringPropertyTag:
      // The stored bytes may or may not include a terminator. strnlen stops at the first zero byte
      // or at the end of the vector, whichever comes first.
      return std::string(reinterpret_cast<const char*>(bytes.data()),
                         strnlen(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    case vr::k_unFloatPropertyTag:
      if (bytes.size() == sizeof(float)) {
        float f;
        // The byte vector carries no alignment promise for a float, so the value is copied out and
        // not read through a cast pointer. The integer cases below do the same.
        std::memcpy(&f, bytes.data(), sizeof(f));
        std::snprintf(buf, sizeof(buf), "%g", double(f));
        return buf;
      }
      break;
    case vr::k_unInt32PropertyTag:
      if (bytes.size() == sizeof(int32_t)) {
        int32_t i;
        std::memcpy(&i, bytes.data(), sizeof(i));
        return std::to_string(i);
      }
      break;
    case vr::k_unUint64PropertyTag:
      if (bytes.size() == sizeof(uint64_t)) {
        uint64_t u;
        std::memcpy(&u, bytes.data(), sizeof(u));
        return std::to_string(u);
      }
      break;
    case vr::k_unBoolPropertyTag:
      if (bytes.size() == sizeof(bool)) return bytes[0] ? "true" : "false";
      break;
    default:
      break;
  }
  return "(" + std::to_string(bytes.size()) + " bytes, tag " + std::to_string(tag) + ")";
}

// Affects later GetGenericInterface calls only; an interface pointer already handed out keeps
// working. Withholding the same version twice changes nothing.
void VrHost::Withhold(const std::string& version) {
  std::lock_guard<std::mutex> lock(mutex_);
  withheld_.insert(version);
}

// Matches the version string exactly. A null, unknown or withheld version gets the same answer, a
// null pointer with InterfaceNotFound, so a driver cannot tell a withheld interface from one the
// host does not have.
void* VrHost::GetGenericInterface(const char* pchInterfaceVersion, vr::EVRInitError* peError) {
  void* found = nullptr;
  const std::string version = pchInterfaceVersion ? pchInterfaceVersion : "";
  bool refused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refused = withheld_.count(version) != 0;
  }
  if (!refused) {
    // The result travels as void*, and the caller casts it straight back to the interface it asked
    // for. VrHost has several interface bases at different offsets, so each branch must first cast
    // to the exact base; returning plain `this` would give most callers the wrong vtable. Settings
    // are the exception, served by the separate settings_ object.
    if (version == vr::IVRServerDriverHost_Version)
      found = static_cast<vr::IVRServerDriverHost*>(this);
    else if (version == vr::IVRSettings_Version)
      found = static_cast<vr::IVRSettings*>(&settings_);
    else if (version == vr::IVRProperties_Version)
      found = static_cast<vr::IVRProperties*>(this);
    else if (version == vr::IVRDriverLog_Version)
      found = static_cast<vr::IVRDriverLog*>(this);
    else if (version == vr::IVRDriverManager_Version)
      found = static_cast<vr::IVRDriverManager*>(this);
    else if (version == vr::IVRResources_Version)
      found = static_cast<vr::IVRResources*>(this);
    else if (version == vr::IVRDriverInput_Version)
      found = static_cast<vr::IVRDriverInput*>(this);
    else if (version == vr::IVRWatchdogHost_Version)
      found = static_cast<vr::IVRWatchdogHost*>(this);
  }
  if (peError) *peError = found ? vr::VRInitError_None : vr::VRInitError_Init_InterfaceNotFound;
  return found;
}

void VrHost::PushEvent(const vr::VREvent_t& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(event);
}

bool VrHost::IsExiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Each query is counted, so IsExitingCount can show whether and how often the driver polls this
  // flag.
  ++isExitingCount_;
  return exiting_.load();
}

uint64_t VrHost::IsExitingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isExitingCount_;
}

uint64_t VrHost::PollCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pollCount_;
}

bool VrHost::PollNextEvent(vr::VREvent_t* pEvent, uint32_t uncbVREvent) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before the early return, so polls that find an empty queue or pass a null pointer also
  // show up in PollCount.
  ++pollCount_;
  // With a null pointer the queue is left as it is, and the waiting event can still be delivered
  // by a later call.
  if (events_.empty() || !pEvent) return false;
  // A driver built with a smaller event struct gets only the leading bytes that fit. With a larger
  // one, the bytes past the host's struct are left untouched. Either way the event is consumed.
  std::memcpy(pEvent, &events_.front(), std::min<size_t>(uncbVREvent, sizeof(vr::VREvent_t)));
  events_.pop_front();
  return true;
}

// Queues one vibration event per haptic component and returns the device serials in the same order
// as the queued events. A device with two haptic components therefore appears twice, and the
// result is empty when no haptic component exists. The driver sees the events once it calls
// PollNextEvent.
std::vector<std::string> VrHost::PushHapticToAll(float durationSeconds, float frequency,
                                                 float amplitude) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> serials;
  for (auto& [handle, e] : inputs_) {
    if (e.kind != InputEntry::kHaptic) continue;
    vr::VREvent_t event{};
    event.eventType = vr::VREvent_Input_HapticVibration;
    // Undoes the mapping of TrackedDeviceToPropertyContainer: container 1 is device 0, container 2
    // is device 1. The invalid container is handled first, because subtracting from it would not
    // yield a device index.
    event.trackedDeviceIndex = e.container == vr::k_ulInvalidPropertyContainer
                                   ? vr::k_unTrackedDeviceIndexInvalid
                                   : vr::TrackedDeviceIndex_t(e.container - 1);
    event.data.hapticVibration.containerHandle = e.container;
    event.data.hapticVibration.componentHandle = handle;
    event.data.hapticVibration.fDurationSeconds = durationSeconds;
    event.data.hapticVibration.fFrequency = frequency;
    event.data.hapticVibration.fAmplitude = amplitude;
    events_.push_back(event);
    serials.push_back(SerialOf(e.container));
  }
  return serials;
}

size_t VrHost::PendingEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

// Only registers the device; Activate is called later by ActivateDevices. The position in devices_
// becomes the device index used for poses, displays and property containers, so entries must not
// be reordered or removed. Serials are not compared, so adding the same one twice makes two
// devices.
bool VrHost::TrackedDeviceAdded(const char* pchDeviceSerialNumber,
                                vr::ETrackedDeviceClass eDeviceClass,
                                vr::ITrackedDeviceServerDriver* pDriver) {
  if (!pDriver) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  DeviceEntry entry;
  entry.serial = pchDeviceSerialNumber ? pchDeviceSerialNumber : "";
  entry.deviceClass = eDeviceClass;
  entry.driver = pDriver;
  devices_.push_back(entry);
  return true;
}

// Activates the devices not yet active, in index order, and may be called again after more devices
// are added. A device added from inside an Activate call is not in the pending list and waits for
// the next call.
void VrHost::ActivateDevices() {
  std::vector<std::pair<uint32_t, vr::ITrackedDeviceServerDriver*>> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint32_t i = 0; i < devices_.size(); ++i)
      if (!devices_[i].activated) {
        // Marked before the driver is called, so a nested or concurrent ActivateDevices does not
        // pick the same device again. The flag stays set whatever Activate returns; the outcome is
        // kept in activateResult.
        devices_[i].activated = true;
        pending.emplace_back(i, devices_[i].driver);
      }
  }
  // Outside the lock: Activate calls back into the host.
  for (auto& [index, driver] : pending) {
    vr::EVRInitError result = driver->Activate(index);
    std::lock_guard<std::mutex> lock(mutex_);
    // Looked up again by index and not through a saved reference, because Activate may have added
    // a device and made the vector reallocate.
    devices_[index].activateResult = result;
  }
}

// Clears the flags under the lock and then calls the drivers without it, since Deactivate may call
// back into the host just as Activate does. With the flag cleared, a later ActivateDevices
// activates the device again.
void VrHost::DeactivateDevices() {
  std::vector<vr::ITrackedDeviceServerDriver*> active;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& d : devices_)
      if (d.activated) {
        d.activated = false;
        active.push_back(d.driver);
      }
  }
  for (auto* driver : active) driver->Deactivate();
}

std::vector<DeviceEntry> VrHost::Devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_;
}

// Stores the newest pose and hands a copy to poseEcho_. The copies are taken under the lock and
// the callback runs outside it, so it can call host methods without deadlocking, and another
// thread's update cannot change the pose it is looking at.
void VrHost::TrackedDevicePoseUpdated(uint32_t unWhichDevice, const vr::DriverPose_t& newPose,
                                      uint32_t unPoseStructSize) {
  DeviceEntry device;
  vr::DriverPose_t pose{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An index with no registered device still gets an entry and a count, but no echo, since there
    // is no device to name.
    PoseEntry& e = poses_[unWhichDevice];
    ++e.count;
    // Bounded by both sizes, so a smaller struct from the driver is not read past its end. In that
    // case the remaining fields keep the values of the previous pose, or the defaults on the first
    // one.
    std::memcpy(&e.last, &newPose, std::min<size_t>(unPoseStructSize, sizeof(vr::DriverPose_t)));
    if (!poseEcho_ || unWhichDevice >= devices_.size()) return;
    device = devices_[unWhichDevice];
    pose = e.last;
  }
  poseEcho_(device, pose);
}

// Fills the array from the last stored poses. The prediction time is ignored: nothing is
// extrapolated, and the velocities are passed on for the caller to use.
void VrHost::GetRawTrackedDevicePoses(float, vr::TrackedDevicePose_t* pTrackedDevicePoseArray,
                                      uint32_t unTrackedDevicePoseArrayCount) {
  if (!pTrackedDevicePoseArray) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint32_t i = 0; i < unTrackedDevicePoseArrayCount; ++i) {
    vr::TrackedDevicePose_t& out = pTrackedDevicePoseArray[i];
    // Each slot is reset first, so an index without a pose comes back as uninitialized and holds
    // nothing left over from the caller's array.
    out = vr::TrackedDevicePose_t{};
    out.eTrackingResult = vr::TrackingResult_Uninitialized;
    auto it = poses_.find(i);
    if (it == poses_.end()) continue;
    const vr::DriverPose_t& p = it->second.last;
    // Read from right to left: head to driver-tracked point, then to driver space, then to world.
    // Changing the nesting order would apply the offsets in the wrong frames.
    const RigidTransform world = Compose(
        Compose(RigidTransform::Of(p.qWorldFromDriverRotation, p.vecWorldFromDriverTranslation),
                RigidTransform::Of(p.qRotation, p.vecPosition)),
        RigidTransform::Of(p.qDriverFromHeadRotation, p.vecDriverFromHeadTranslation));
    // Kept apart from the full chain because velocities are directions: they take only this
    // rotation. Adding a translation would turn a device at rest into a moving one.
    const RigidTransform worldFromDriver =
        RigidTransform::Of(p.qWorldFromDriverRotation, p.vecWorldFromDriverTranslation);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) out.mDeviceToAbsoluteTracking.m[r][c] = float(world.r[r][c]);
      // The 3x4 output matrix holds the translation in its fourth column.
      out.mDeviceToAbsoluteTracking.m[r][3] = float(world.t[r]);
      double v = 0.0, w = 0.0;
      for (int c = 0; c < 3; ++c) {
        v += worldFromDriver.r[r][c] * p.vecVelocity[c];
        w += worldFromDriver.r[r][c] * p.vecAngularVelocity[c];
      }
      out.vVelocity.v[r] = float(v);
      out.vAngularVelocity.v[r] = float(w);
    }
    out.eTrackingResult = p.result;
    out.bPoseIsValid = p.poseIsValid;
    out.bDeviceIsConnected = p.deviceIsConnected;
  }
}

void VrHost::RequestRestart(const char* pchLocalizedReason, const char* pchExecutableToStart,
                            const char* pchArguments, const char* pchWorkingDirectory) {
  RestartRequest r{pchLocalizedReason ? pchLocalizedReason : "",
                   pchExecutableToStart ? pchExecutableToStart : "",
                   pchArguments ? pchArguments : "",
                   pchWorkingDirectory ? pchWorkingDirectory : ""};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    restarts_.push_back(r);
  }
  // Has to come after the lock is released, because HostLog goes through Log, which takes the same
  // non-recursive mutex.
  HostLog("restart requested (not done by this host): " + r.reason);
}

std::vector<RestartRequest> VrHost::Restarts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return restarts_;
}

// Reports that no frame timings are available and leaves the caller's buffer untouched.
uint32_t VrHost::GetFrameTimings(vr::Compositor_FrameTiming*, uint32_t) { return 0; }

void VrHost::SetDisplayEyeToHead(vr::TrackedDeviceIndex_t unWhichDevice,
                                 const vr::HmdMatrix34_t& eyeToHeadLeft,
                                 const vr::HmdMatrix34_t& eyeToHeadRight) {
  std::lock_guard<std::mutex> lock(mutex_);
  DisplayEntry& d = displays_[unWhichDevice];
  // The call counts tell a value the driver really set from a default one, since Display returns
  // an empty entry for an unknown index. Slot 0 of the eye arrays is left, slot 1 is right; the
  // projection setter follows the same order.
  ++d.eyeToHeadCalls;
  d.eyeToHead[0] = eyeToHeadLeft;
  d.eyeToHead[1] = eyeToHeadRight;
}

void VrHost::SetDisplayProjectionRaw(vr::TrackedDeviceIndex_t unWhichDevice,
                                     const vr::HmdRect2_t& eyeLeft,
                                     const vr::HmdRect2_t& eyeRight) {
  std::lock_guard<std::mutex> lock(mutex_);
  DisplayEntry& d = displays_[unWhichDevice];
  ++d.projectionCalls;
  d.projection[0] = eyeLeft;
  d.projection[1] = eyeRight;
}

void VrHost::SetRecommendedRenderTargetSize(vr::TrackedDeviceIndex_t unWhichDevice, uint32_t nWidth,
                                            uint32_t nHeight) {
  std::lock_guard<std::mutex> lock(mutex_);
  DisplayEntry& d = displays_[unWhichDevice];
  ++d.renderTargetCalls;
  d.renderWidth = nWidth;
  d.renderHeight = nHeight;
}

DisplayEntry VrHost::Display(uint32_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Uses find and not operator[], so asking about an index does not create an entry for it. The
  // other lookup getters work the same way.
  auto it = displays_.find(index);
  return it == displays_.end() ? DisplayEntry{} : it->second;
}

PoseEntry VrHost::Pose(uint32_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = poses_.find(index);
  return it == poses_.end() ? PoseEntry{} : it->second;
}

void VrHost::VsyncEvent(double) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++vsyncCount_;
}

uint64_t VrHost::VsyncCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return vsyncCount_;
}

void VrHost::VendorSpecificEvent(uint32_t unWhichDevice, vr::EVREventType eventType,
                                 const vr::VREvent_Data_t& eventData, double eventTimeOffset) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted per pair of device and event type. Only the latest data and offset are kept, so an
  // earlier event of the same pair survives just in the count.
  VendorEventEntry& e = vendorEvents_[{unWhichDevice, uint32_t(eventType)}];
  ++e.count;
  e.lastData = eventData;
  e.lastOffset = eventTimeOffset;
}

VendorEventEntry VrHost::VendorEvent(uint32_t index, vr::EVREventType type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = vendorEvents_.find({index, uint32_t(type)});
  return it == vendorEvents_.end() ? VendorEventEntry{} : it->second;
}

vr::PropertyContainerHandle_t VrHost::TrackedDeviceToPropertyContainer(
    vr::TrackedDeviceIndex_t nDevice) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (nDevice >= devices_.size()) return vr::k_ulInvalidPropertyContainer;
  // Shifted by one so that device 0 does not get the invalid container value. Device 2 has
  // container 3, which is why the range checks elsewhere accept a handle equal to devices_.size().
  return vr::PropertyContainerHandle_t(nDevice) + 1;
}

// The return value covers the batch as a whole, while each entry carries its own eError. A batch
// can return Success although some of its entries failed, so callers need to look at both.
vr::ETrackedPropertyError VrHost::ReadPropertyBatch(vr::PropertyContainerHandle_t ulContainerHandle,
                                                    vr::PropertyRead_t* pBatch,
                                                    uint32_t unBatchEntryCount) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ulContainerHandle == vr::k_ulInvalidPropertyContainer || ulContainerHandle > devices_.size())
    return vr::TrackedProp_InvalidDevice;
  if (!pBatch && unBatchEntryCount > 0) return vr::TrackedProp_InvalidOperation;
  const auto c = properties_.find(ulContainerHandle);
  for (uint32_t i = 0; i < unBatchEntryCount; ++i) {
    vr::PropertyRead_t& r = pBatch[i];
    // Cleared up front, so an entry whose property is not found does not keep a tag or size from
    // an earlier use of the batch.
    r.unTag = vr::k_unInvalidPropertyTag;
    r.unRequiredBufferSize = 0;
    const PropertyValue* value = nullptr;
    if (c != properties_.end()) {
      auto p = c->second.find(r.prop);
      // An entry stored with the invalid tag stands for a property set to an error, and reads as
      // unknown just like one that is absent.
      if (p != c->second.end() && p->second.tag != vr::k_unInvalidPropertyTag) value = &p->second;
    }
    if (!value) {
      r.eError = vr::TrackedProp_UnknownProperty;
      continue;
    }
    r.unTag = value->tag;
    r.unRequiredBufferSize = uint32_t(value->bytes.size());
    // Tag and required size are already filled in here, so a caller can ask with a null buffer,
    // learn the size and call again. For a stored 4-byte float, a buffer size of 0 gives
    // BufferTooSmall with a required size of 4, and nothing is copied.
    if (!r.pvBuffer || r.unBufferSize < value->bytes.size()) {
      r.eError = vr::TrackedProp_BufferTooSmall;
      continue;
    }
    std::memcpy(r.pvBuffer, value->bytes.data(), value->bytes.size());
    r.eError = vr::TrackedProp_Success;
  }
  return vr::TrackedProp_Success;
}

const char* VrHost::GetPropErrorNameFromEnum(vr::ETrackedPropertyError error) {
  switch (error) {
    case vr::TrackedProp_Success:
      return "TrackedProp_Success";
    case vr::TrackedProp_WrongDataType:
      return "TrackedProp_WrongDataType";
    case vr::TrackedProp_BufferTooSmall:
      return "TrackedProp_BufferTooSmall";
    case vr::TrackedProp_UnknownProperty:
      return "TrackedProp_UnknownProperty";
    case vr::TrackedProp_InvalidDevice:
      return "TrackedProp_InvalidDevice";
    case vr::TrackedProp_InvalidOperation:
      return "TrackedProp_InvalidOperation";
  }
  return "Unknown property error";
}

// Split in two so that the change lines are collected while WriteProperties holds the lock and
// echoed after it has let go; a callback can then read properties back from the host.
vr::ETrackedPropertyError VrHost::WritePropertyBatch(
    vr::PropertyContainerHandle_t ulContainerHandle, vr::PropertyWrite_t* pBatch,
    uint32_t unBatchEntryCount) {
  std::vector<std::string> changes;
  vr::ETrackedPropertyError result =
      WriteProperties(ulContainerHandle, pBatch, unBatchEntryCount, &changes);
  for (const std::string& line : changes) EchoChange(line);
  return result;
}

vr::ETrackedPropertyError VrHost::WriteProperties(vr::PropertyContainerHandle_t ulContainerHandle,
                                                  vr::PropertyWrite_t* pBatch,
                                                  uint32_t unBatchEntryCount,
                                                  std::vector<std::string>* changes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ulContainerHandle == vr::k_ulInvalidPropertyContainer || ulContainerHandle > devices_.size())
    return vr::TrackedProp_InvalidDevice;
  if (!pBatch && unBatchEntryCount > 0) return vr::TrackedProp_InvalidOperation;
  auto& props = properties_[ulContainerHandle];
  for (uint32_t i = 0; i < unBatchEntryCount; ++i) {
    vr::PropertyWrite_t& w = pBatch[i];
    // Errors are per entry: a bad one is skipped and the rest of the batch is still applied.
    w.eError = vr::TrackedProp_Success;
    if (w.writeType == vr::PropertyWrite_Set) {
      if (!w.pvBuffer && w.unBufferSize > 0) {
        w.eError = vr::TrackedProp_InvalidOperation;
        continue;
      }
      PropertyValue v;
      v.tag = w.unTag;
      const auto* p = static_cast<const uint8_t*>(w.pvBuffer);
      v.bytes.assign(p, p + w.unBufferSize);
      auto old = props.find(w.prop);
      // Compared with the old value before it is overwritten below. A first write, a new tag or
      // different bytes count as a change; rewriting the same value is silent. The text is built
      // only when someone listens.
      if (changeEcho_ &&
          (old == props.end() || old->second.tag != v.tag || old->second.bytes != v.bytes))
        changes->push_back("change " + SerialOf(ulContainerHandle) + " property " +
                           std::to_string(int(w.prop)) + "=" + v.AsString());
      props[w.prop] = std::move(v);
      // Counts each Set, including those that repeat the value. The old count is 0 only on the
      // first Set, so propertyOrder_ lists each property once, in order of first write. Erasing
      // does not reset the count, so a property that is erased and set again keeps its original
      // place.
      if (propertyWrites_[{ulContainerHandle, w.prop}]++ == 0)
        propertyOrder_[ulContainerHandle].push_back(w.prop);
    } else if (w.writeType == vr::PropertyWrite_Erase) {
      props.erase(w.prop);
    } else {
      // Any other write type stores an empty value with the invalid tag. ReadPropertyBatch then
      // reports the property as unknown, while Property still finds the entry and returns true.
      PropertyValue v;
      v.tag = vr::k_unInvalidPropertyTag;
      props[w.prop] = v;
    }
  }
  return vr::TrackedProp_Success;
}

bool VrHost::Property(vr::PropertyContainerHandle_t container, vr::ETrackedDeviceProperty prop,
                      PropertyValue* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto c = properties_.find(container);
  if (c == properties_.end()) return false;
  auto p = c->second.find(prop);
  if (p == c->second.end()) return false;
  if (out) *out = p->second;
  return true;
}

std::vector<int32_t> VrHost::PropertyOrder(vr::PropertyContainerHandle_t container) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = propertyOrder_.find(container);
  return it == propertyOrder_.end() ? std::vector<int32_t>{} : it->second;
}

uint64_t VrHost::PropertyWrites(vr::PropertyContainerHandle_t container,
                                vr::ETrackedDeviceProperty prop) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = propertyWrites_.find({container, prop});
  return it == propertyWrites_.end() ? 0 : it->second;
}

// A null message is logged as an empty line. The echo runs after the lock is released, so it may
// call back into the host; lines from different threads can therefore be echoed in another order
// than they are stored.
void VrHost::Log(const char* pchLogMessage) {
  std::string line = pchLogMessage ? pchLogMessage : "";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(line);
    // One line is added per call, so dropping one is enough to keep the log within kLogKeep.
    // logCount_ goes on counting, and includes the lines already dropped.
    if (log_.size() > kLogKeep) log_.pop_front();
    ++logCount_;
  }
  if (echo_) echo_(line);
}

void VrHost::HostLog(const std::string& line) { Log(("vrhost: " + line + "\n").c_str()); }

std::vector<std::string> VrHost::LogLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {log_.begin(), log_.end()};
}

uint64_t VrHost::LogCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logCount_;
}

// Common end of the four Create methods: stores the entry under a fresh handle. Neither the
// container nor the name is checked, so creating the same name twice gives two independent
// components with their own handles.
vr::EVRInputError VrHost::AddComponent(InputEntry entry, vr::VRInputComponentHandle_t* pHandle) {
  std::lock_guard<std::mutex> lock(mutex_);
  vr::VRInputComponentHandle_t handle = nextHandle_++;
  inputs_[handle] = std::move(entry);
  if (pHandle) *pHandle = handle;
  return vr::VRInputError_None;
}

// The caller must hold mutex_ and keep it while using the returned pointer, which points into
// inputs_. Null means an unknown handle.
InputEntry* VrHost::FindInput(vr::VRInputComponentHandle_t handle) {
  auto it = inputs_.find(handle);
  return it == inputs_.end() ? nullptr : &it->second;
}

// The caller must hold mutex_; taking it here would deadlock, since callers such as
// PushHapticToAll already own it. Container 3 gives the serial of devices_[2]; a container outside
// the range gives a text such as "container9".
std::string VrHost::SerialOf(vr::PropertyContainerHandle_t container) const {
  if (container == vr::k_ulInvalidPropertyContainer || container > devices_.size())
    return "container" + std::to_string(container);
  return devices_[container - 1].serial;
}

// Must be called without mutex_ held, so the callback can use the host. An empty line means
// nothing changed, which lets the Update methods call this unconditionally.
void VrHost::EchoChange(const std::string& line) const {
  if (!line.empty() && changeEcho_) changeEcho_(line);
}

vr::EVRInputError VrHost::CreateBooleanComponent(vr::PropertyContainerHandle_t ulContainer,
                                                 const char* pchName,
                                                 vr::VRInputComponentHandle_t* pHandle) {
  InputEntry e;
  e.container = ulContainer;
  e.name = pchName ? pchName : "";
  e.kind = InputEntry::kBoolean;
  return AddComponent(std::move(e), pHandle);
}

vr::EVRInputError VrHost::UpdateBooleanComponent(vr::VRInputComponentHandle_t ulComponent,
                                                 bool bNewValue, double) {
  std::string change;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    InputEntry* e = FindInput(ulComponent);
    // The kind is checked as well as the handle, so a handle made for a scalar, haptic or skeleton
    // component is refused here and its entry is not touched.
    if (!e || e->kind != InputEntry::kBoolean) return vr::VRInputError_InvalidHandle;
    // The test on updates makes the first report show even when it equals the default. For false,
    // false, true the first and third calls give lines ending in "=0" and "=1", and the second is
    // silent. It must therefore run before the counter and value are updated.
    if (changeEcho_ && (e->updates == 0 || e->boolValue != bNewValue))
      change = "change " + SerialOf(e->container) + " " + e->name + "=" + (bNewValue ? "1" : "0");
    ++e->updates;
    e->boolValue = bNewValue;
  }
  EchoChange(change);
  return vr::VRInputError_None;
}

vr::EVRInputError VrHost::CreateScalarComponent(vr::PropertyContainerHandle_t ulContainer,
                                                const char* pchName,
                                                vr::VRInputComponentHandle_t* pHandle,
                                                vr::EVRScalarType eType,
                                                vr::EVRScalarUnits eUnits) {
  InputEntry e;
  e.container = ulContainer;
  e.name = pchName ? pchName : "";
  e.kind = InputEntry::kScalar;
  e.scalarType = eType;
  e.scalarUnits = eUnits;
  return AddComponent(std::move(e), pHandle);
}

vr::EVRInputError VrHost::UpdateScalarComponent(vr::VRInputComponentHandle_t ulComponent,
                                                float fNewValue, double) {
  std::string change;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    InputEntry* e = FindInput(ulComponent);
    if (!e || e->kind != InputEntry::kScalar) return vr::VRInputError_InvalidHandle;
    // Compares the exact floats but prints three decimals, so going from 0.5001 to 0.5002 gives
    // two lines that both read 0.500.
    if (changeEcho_ && (e->updates == 0 || e->scalarValue != fNewValue)) {
      char value[32];
      std::snprintf(value, sizeof(value), "%.3f", double(fNewValue));
      change = "change " + SerialOf(e->container) + " " + e->name + "=" + value;
    }
    ++e->updates;
    e->scalarValue = fNewValue;
  }
  EchoChange(change);
  return vr::VRInputError_None;
}

vr::EVRInputError VrHost::CreateHapticComponent(vr::PropertyContainerHandle_t ulContainer,
                                                const char* pchName,
                                                vr::VRInputComponentHandle_t* pHandle) {
  InputEntry e;
  e.container = ulContainer;
  e.name = pchName ? pchName : "";
  e.kind = InputEntry::kHaptic;
  return AddComponent(std::move(e), pHandle);
}

vr::EVRInputError VrHost::CreateSkeletonComponent(
    vr::PropertyContainerHandle_t ulContainer, const char* pchName, const char* pchSkeletonPath,
    const char* pchBasePosePath, vr::EVRSkeletalTrackingLevel eSkeletalTrackingLevel,
    const vr::VRBoneTransform_t* pGripLimitTransforms, uint32_t unGripLimitTransformCount,
    vr::VRInputComponentHandle_t* pHandle) {
  InputEntry e;
  e.container = ulContainer;
  e.name = pchName ? pchName : "";
  e.kind = InputEntry::kSkeleton;
  e.skeletonPath = pchSkeletonPath ? pchSkeletonPath : "";
  e.basePosePath = pchBasePosePath ? pchBasePosePath : "";
  e.trackingLevel = eSkeletalTrackingLevel;
  // Only the presence and count of the grip limit transforms are recorded, not the transforms
  // themselves.
  e.gripLimitGiven = pGripLimitTransforms != nullptr;
  e.gripLimitCount = unGripLimitTransformCount;
  return AddComponent(std::move(e), pHandle);
}

vr::EVRInputError VrHost::UpdateSkeletonComponent(vr::VRInputComponentHandle_t ulComponent,
                                                  vr::EVRSkeletalMotionRange eMotionRange,
                                                  const vr::VRBoneTransform_t* pTransforms,
                                                  uint32_t unTransformCount) {
  std::string change;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    InputEntry* e = FindInput(ulComponent);
    if (!e || e->kind != InputEntry::kSkeleton) return vr::VRInputError_InvalidHandle;
    ++e->updates;
    // rangeUpdates is indexed by the motion range, so only the two known values may reach it.
    // Another value is still kept in lastMotionRange and counted in updates.
    if (eMotionRange == vr::VRSkeletalMotionRange_WithController ||
        eMotionRange == vr::VRSkeletalMotionRange_WithoutController)
      ++e->rangeUpdates[eMotionRange];
    e->lastMotionRange = eMotionRange;
    // Keeps the count as the driver passed it, even when the transforms are null and lastBones
    // ends up empty.
    e->lastBoneCount = unTransformCount;
    if (pTransforms)
      e->lastBones.assign(pTransforms, pTransforms + unTransformCount);
    else
      e->lastBones.clear();
    if (changeEcho_) {
      std::string text = BonesText(e->lastBones);
      // Changes are judged on the rounded text, not on the bones: movement below the third
      // decimal, or in bones other than the two shown, gives no line. lastBonesText moves on only
      // when the text differs, so slow drift is still reported once it adds up to a visible step.
      if (text != e->lastBonesText) {
        change = "change " + SerialOf(e->container) + " " + e->name + " " + text;
        e->lastBonesText = std::move(text);
      }
    }
  }
  EchoChange(change);
  return vr::VRInputError_None;
}

std::vector<InputEntry> VrHost::Inputs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<InputEntry> out;
  // The copies come without their handles, so a caller tells components apart by container and
  // name.
  for (auto& [handle, e] : inputs_) out.push_back(e);
  return out;
}

void VrHost::WatchdogWakeUp(vr::ETrackedDeviceClass) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++watchdogWakeUps_;
}

uint64_t VrHost::WatchdogWakeUps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return watchdogWakeUps_;
}

std::string VrHost::StatusText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream out;
  char buf[256];
  for (uint32_t i = 0; i < devices_.size(); ++i) {
    const DeviceEntry& d = devices_[i];
    auto p = poses_.find(i);
    // A device that has sent no pose yet is printed from a default entry, with a count of 0. The
    // position and rotation shown are the driver's raw values, without the world and head offsets
    // that GetRawTrackedDevicePoses applies.
    PoseEntry pose = p == poses_.end() ? PoseEntry{} : p->second;
    const auto& q = pose.last.qRotation;
    const double* t = pose.last.vecPosition;
    std::snprintf(
        buf, sizeof(buf),
        "device %u %s class=%d poses=%llu pos=(%.3f %.3f %.3f) rot=(%.3f %.3f %.3f %.3f) valid=%d "
        "connected=%d result=%d\n",
        i, d.serial.c_str(), int(d.deviceClass), static_cast<unsigned long long>(pose.count), t[0],
        t[1], t[2], q.w, q.x, q.y, q.z, int(pose.last.poseIsValid),
        int(pose.last.deviceIsConnected), int(pose.last.result));
    out << buf;
  }
  for (auto& [handle, e] : inputs_) {
    // Inputs are labelled with their container number, which is one above the device number
    // printed in the device lines: "input 1" belongs to "device 0".
    if (e.kind == InputEntry::kBoolean)
      std::snprintf(buf, sizeof(buf), "input %llu %s=%d (%llu updates)\n",
                    static_cast<unsigned long long>(e.container), e.name.c_str(), int(e.boolValue),
                    static_cast<unsigned long long>(e.updates));
    else if (e.kind == InputEntry::kScalar)
      std::snprintf(buf, sizeof(buf), "input %llu %s=%.3f units=%d (%llu updates)\n",
                    static_cast<unsigned long long>(e.container), e.name.c_str(),
                    double(e.scalarValue), int(e.scalarUnits),
                    static_cast<unsigned long long>(e.updates));
    else if (e.kind == InputEntry::kSkeleton)
      std::snprintf(buf, sizeof(buf), "input %llu %s range=%d bones=%u %s (%llu updates)\n",
                    static_cast<unsigned long long>(e.container), e.name.c_str(),
                    int(e.lastMotionRange), e.lastBoneCount, BonesText(e.lastBones).c_str(),
                    static_cast<unsigned long long>(e.updates));
    else
      continue;
    out << buf;
  }
  for (auto& [key, e] : vendorEvents_) {
    std::snprintf(buf, sizeof(buf), "vendor event %u on device %u: %llu\n", key.second, key.first,
                  static_cast<unsigned long long>(e.count));
    out << buf;
  }
  // Left out while the count is 0, so a driver that sends no vsync events adds no line.
  if (vsyncCount_) out << "vsync events: " << vsyncCount_ << "\n";
  return out.str();
}

}  // namespace orvel::vrhost
