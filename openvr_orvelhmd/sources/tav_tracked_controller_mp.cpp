// A hand controller device.
#include "sources/tav_tracked_controller_mp.h"

#include <cmath>
#include <span>
#include <string_view>

#include "platform/clock.h"
#include "platform/time_units.h"
#include "sources/driver_context.h"
#include "sources/driver_log.h"
#include "sources/driver_properties.h"
#include "sources/interface_cache.h"
#include "sources/pose_math.h"

namespace orvel::driver {
namespace {

// Presents one hand controller to the runtime from the shared driver record. Activate sets the
// properties, creates the input components and starts a thread whose passes decode the record's
// input bytes into tables_, keep the pose in poseState_, publish buttons, axes and hand skeleton,
// and push the result of GetPose. Haptic events go the other way, from HandleEvent into the
// record. The tables below tie component names to the decoded keys of each side, and Deactivate
// ends the thread.
constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

// A record field that the server writes without regard to this thread.
template <class T>
T Load(T& field) {
  // Relaxed order makes each value whole but ties no two loads together, so nothing here may
  // conclude from one field that another is already up to date.
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// The position of a name is its BooleanSlot: CreateComponents fills booleanHandles_ in this order
// and PublishInputs indexes it by slot, so a name moved here must move in the enum too. The system
// click stands twice; the left side publishes through kSystemClickFirst, the right through
// kSystemClickSecond.
constexpr const char* kBooleanNames[TavTrackedControllerMP::kBooleanCount] = {
    "/input/a/click",      "/input/b/click",        "/input/x/click",
    "/input/y/click",      "/input/grip/button",    "/input/trigger/button",
    "/input/system/click", "/input/system/click",   "/input/joystick/click",
    "/input/a/touch",      "/input/b/touch",        "/input/x/touch",
    "/input/y/touch",      "/input/trigger/touch",  "/input/joystick/touch",
    "/input/grip/touch",   "/input/thumbrest/touch"};
// This order is shared with kScalarUnits, scalarHandles_ and the key lists kLeftScalars and
// kRightScalars; a change in one must be made in all of them.
constexpr const char* kScalarNames[TavTrackedControllerMP::kScalarCount] = {
    "/input/trigger/value", "/input/grip/value", "/input/joystick/x", "/input/joystick/y"};
// The range each scalar really takes: trigger and grip 0…1, the stick's axes -1…1 (a one-sided
// axis would be clipped at 0 by the runtime).
constexpr vr::EVRScalarUnits kScalarUnits[TavTrackedControllerMP::kScalarCount] = {
    vr::VRScalarUnits_NormalizedOneSided, vr::VRScalarUnits_NormalizedOneSided,
    vr::VRScalarUnits_NormalizedTwoSided, vr::VRScalarUnits_NormalizedTwoSided};

// Which decoded value each boolean component of a side shows.
struct BooleanSource {
  TavTrackedControllerMP::BooleanSlot slot;
  bool touchTable;  // false: pressed table
  std::string_view key;
};
using C = TavTrackedControllerMP;
// Both hands create all 17 boolean components, but each updates only the 12 in its own list. The
// left, for one, leaves the a and b slots and the second system slot alone.
constexpr BooleanSource kLeftBooleans[] = {{C::kXClick, false, "x"},
                                           {C::kYClick, false, "y"},
                                           {C::kJoystickClick, false, "joystick_l"},
                                           {C::kSystemClickFirst, false, "menu_l"},
                                           {C::kGripButton, false, "grip_l"},
                                           {C::kTriggerButton, false, "trigger_l"},
                                           {C::kXTouch, true, "x"},
                                           {C::kYTouch, true, "y"},
                                           {C::kTriggerTouch, true, "trigger_l"},
                                           {C::kThumbRestTouch, true, "touchpad_l"},
                                           {C::kJoystickTouch, true, "joystick_l"},
                                           {C::kGripTouch, true, "grip_l"}};
constexpr BooleanSource kRightBooleans[] = {{C::kAClick, false, "a"},
                                            {C::kBClick, false, "b"},
                                            {C::kJoystickClick, false, "joystick_r"},
                                            {C::kSystemClickSecond, false, "home_r"},
                                            {C::kGripButton, false, "grip_r"},
                                            {C::kTriggerButton, false, "trigger_r"},
                                            {C::kATouch, true, "a"},
                                            {C::kBTouch, true, "b"},
                                            {C::kTriggerTouch, true, "trigger_r"},
                                            {C::kThumbRestTouch, true, "touchpad_r"},
                                            {C::kJoystickTouch, true, "joystick_r"},
                                            {C::kGripTouch, true, "grip_r"}};
constexpr std::string_view kLeftScalars[C::kScalarCount] = {"trigger_l", "hold_l", "thumbstick_x_l",
                                                            "thumbstick_y_l"};
constexpr std::string_view kRightScalars[C::kScalarCount] = {"trigger_r", "hold_r",
                                                             "thumbstick_x_r", "thumbstick_y_r"};
// Thumb controls in the skeleton's order, and the finger curls.
constexpr std::string_view kLeftThumbKeys[4] = {"x", "y", "joystick_l", "touchpad_l"};
constexpr std::string_view kRightThumbKeys[4] = {"a", "b", "joystick_r", "touchpad_r"};
constexpr std::string_view kLeftCurlKeys[4] = {"index_l", "middle_l", "ring_l", "pinky_l"};
constexpr std::string_view kRightCurlKeys[4] = {"index_r", "middle_r", "ring_r", "pinky_r"};

struct IconPaths {
  vr::ETrackedDeviceProperty prop;
  const char* left;
  const char* right;
};
constexpr IconPaths kIcons[] = {
    {vr::Prop_NamedIconPathDeviceOff_String, "{orvelhmd}/icons/LController_status_off@2x.png",
     "{orvelhmd}/icons/RController_status_off@2x.png"},
    {vr::Prop_NamedIconPathDeviceSearching_String,
     "{orvelhmd}/icons/LController_status_searching@2x.gif",
     "{orvelhmd}/icons/RController_status_searching@2x.gif"},
    {vr::Prop_NamedIconPathDeviceSearchingAlert_String,
     "{orvelhmd}/icons/LController_status_searching_alert@2x.gif",
     "{orvelhmd}/icons/RController_status_searching_alert@2x.gif"},
    {vr::Prop_NamedIconPathDeviceReady_String, "{orvelhmd}/icons/LController_status_ready@2x.png",
     "{orvelhmd}/icons/RController_status_ready@2x.png"},
    {vr::Prop_NamedIconPathDeviceReadyAlert_String,
     "{orvelhmd}/icons/LController_status_ready_alert@2x.png",
     "{orvelhmd}/icons/RController_status_ready_alert@2x.png"},
    {vr::Prop_NamedIconPathDeviceNotReady_String,
     "{orvelhmd}/icons/LController_status_notready_alert@2x.png",
     "{orvelhmd}/icons/RController_status_notready_alert@2x.png"},
    {vr::Prop_NamedIconPathDeviceStandby_String,
     "{orvelhmd}/icons/LController_status_standby@2x.png",
     "{orvelhmd}/icons/RController_status_standby@2x.png"},
    {vr::Prop_NamedIconPathDeviceAlertLow_String,
     "{orvelhmd}/icons/LController_status_ready_low@2x.png",
     "{orvelhmd}/icons/RController_status_ready_low@2x.png"},
};

}  // namespace

TavTrackedControllerMP::TavTrackedControllerMP(DriverContext* context, int32_t role)
    : context_(context), role_(role) {
  // The name is more than a label: Activate sets it as the serial number, and HandleEvent compares
  // it to choose the haptic slot. A spelling changed only here would stop that hand's vibration.
  roleName_ = role == vr::TrackedControllerRole_LeftHand    ? "ORVEL_MPCONTROLLER_LEFT"
              : role == vr::TrackedControllerRole_RightHand ? "ORVEL_MPCONTROLLER_RIGHT"
                                                            : "ORVEL_MPCONTROLLER_NONE";
  // Elements 0 to 2 hold the position and 4 to 7 the quaternion as w, x, y, z. Element 3 is a
  // constant 1, which UpdatePass writes again on each pass with a record.
  poseState_[3].store(1.0f, std::memory_order_relaxed);
}

TavTrackedControllerMP::~TavTrackedControllerMP() { Deactivate(); }

vr::EVRInitError TavTrackedControllerMP::Activate(uint32_t unObjectId) {
  // A second Activate without Deactivate keeps the components and the thread it has.
  if (updateThread_.joinable()) {
    objectId_.store(unObjectId, std::memory_order_relaxed);
    return vr::VRInitError_None;
  }
  const bool left = role_ == vr::TrackedControllerRole_LeftHand;
  const bool right = role_ == vr::TrackedControllerRole_RightHand;
  // Set before the thread exists: UpdateThread tests it first and would return at once on false.
  running_.store(true, std::memory_order_release);
  objectId_.store(unObjectId, std::memory_order_relaxed);
  propertyContainer_ = TrackedDeviceToPropertyContainer(unObjectId);
  const vr::PropertyContainerHandle_t c = propertyContainer_;
  if (c == vr::k_ulInvalidPropertyContainer)
    DriverLog(
        "ORVEL_Lumora_R7 LOG: %s: the host gave device %u no property container; its properties "
        "and "
        "inputs are refused\n",
        roleName_.c_str(), unObjectId);

  SetStringProperty(c, vr::Prop_ModelNumber_String, "ZUDero");
  SetStringProperty(c, vr::Prop_ManufacturerName_String, "ORVEL CORPORATION");
  SetBoolProperty(c, vr::Prop_DeviceCanPowerOff_Bool, false);
  SetBoolProperty(c, vr::Prop_NeverTracked_Bool, false);
  SetStringProperty(c, vr::Prop_SerialNumber_String, roleName_.c_str());
  SetBoolProperty(c, vr::Prop_DeviceProvidesBatteryStatus_Bool, true);
  SetStringProperty(c, vr::Prop_RenderModelName_String,
                    right ? "{orvelhmd}/rendermodels/orvel_controller_right"
                          : "{orvelhmd}/rendermodels/orvel_controller_left");
  SetStringProperty(c, vr::Prop_ControllerType_String, "lumorar7_controller");
  SetStringProperty(c, vr::Prop_InputProfilePath_String,
                    "{orvelhmd}/input/orvel_controller_profile.json");

  CreateComponents();

  SetInt32Property(c, vr::Prop_ControllerRoleHint_Int32,
                   left ? vr::TrackedControllerRole_LeftHand : vr::TrackedControllerRole_RightHand);
  SetUint64Property(c, vr::Prop_CurrentUniverseId_Uint64, left ? 2526 : 2527);
  for (const IconPaths& icon : kIcons)
    SetStringProperty(c, icon.prop, left ? icon.left : icon.right);

  // Started last: the passes read the property container and the component handles without a lock,
  // so these must be final before the thread begins.
  updateThread_ = std::thread(&TavTrackedControllerMP::UpdateThread, this);
  return vr::VRInitError_None;
}

void TavTrackedControllerMP::CreateComponents() {
  vr::IVRDriverInput* input = VRDriverInput();
  if (!input) {
    DriverLog("ORVEL_Lumora_R7 LOG: %s has no input interface; its inputs are not published\n",
              roleName_.c_str());
    return;
  }
  const vr::PropertyContainerHandle_t c = propertyContainer_;
  for (int i = 0; i < kBooleanCount; ++i)
    input->CreateBooleanComponent(c, kBooleanNames[i], &booleanHandles_[i]);
  for (int i = 0; i < kScalarCount; ++i)
    input->CreateScalarComponent(c, kScalarNames[i], &scalarHandles_[i], vr::VRScalarType_Absolute,
                                 kScalarUnits[i]);
  // The host writes through a plain pointer, so the handle goes into a local first and is then
  // published to the atomic that HandleEvent reads on the host's thread. It starts as the invalid
  // value, which HandleEvent takes to mean that there is no component.
  vr::VRInputComponentHandle_t haptic = vr::k_ulInvalidInputComponentHandle;
  input->CreateHapticComponent(c, "/output/haptic", &haptic);
  hapticHandle_.store(haptic, std::memory_order_relaxed);
  const bool left = role_ == vr::TrackedControllerRole_LeftHand;
  input->CreateSkeletonComponent(c, left ? "/input/skeleton/left" : "/input/skeleton/right",
                                 left ? "/skeleton/hand/left" : "/skeleton/hand/right", "/pose/raw",
                                 vr::VRSkeletalTracking_Partial, nullptr, 0, &skeletonHandle_);
}

void TavTrackedControllerMP::Deactivate() {
  // The exchange lets a single caller do the join; a later Deactivate, such as the destructor's,
  // finds false and skips it. The id check keeps the thread from joining itself, which std::thread
  // reports as an error. Called from the update thread, this only makes its loop end.
  if (running_.exchange(false, std::memory_order_acq_rel) && updateThread_.joinable() &&
      updateThread_.get_id() != std::this_thread::get_id())
    updateThread_.join();
  objectId_.store(vr::k_unTrackedDeviceIndexInvalid, std::memory_order_relaxed);
}

void* TavTrackedControllerMP::GetComponent(const char*) { return nullptr; }

void TavTrackedControllerMP::DebugRequest(const char*, char* pchResponseBuffer,
                                          uint32_t unResponseBufferSize) {
  if (pchResponseBuffer && unResponseBufferSize > 0) pchResponseBuffer[0] = '\0';
}

void TavTrackedControllerMP::UpdateThread() {
  auto& clock = orvel::platform::GetClock();
  while (running_.load(std::memory_order_acquire)) {
    const uint32_t id = objectId_.load(std::memory_order_relaxed);
    if (id != vr::k_unTrackedDeviceIndexInvalid) UpdatePass(id);
    // The sleep follows the pass, so the real period is the pass's own time plus kUpdatePeriodNs,
    // and the join in Deactivate can take about that long.
    clock.SleepNs(kUpdatePeriodNs);
  }
}

void TavTrackedControllerMP::UpdatePass(uint32_t objectId) {
  const bool left = role_ == vr::TrackedControllerRole_LeftHand;
  // Without a record no input is published, but the pose at the end is still sent: GetPose also
  // returns early when it finds no record, and so reports the controller as disconnected.
  if (sShmOpenVRDriver* rec = context_ ? context_->DriverRecord() : nullptr) {
    // Only the low seven bits count as the charge in percent: a byte of 0xD5 becomes 0x55, which
    // is 85, and is published as 0.85.
    const uint8_t battery = Load(
        rec->controllerInput[left ? kControllerInputBatteryLeft : kControllerInputBatteryRight]);
    SetFloatProperty(propertyContainer_, vr::Prop_DeviceBatteryPercentage_Float,
                     float(battery & 0x7F) / 100.0f);

    // The decoder works on a private copy, so a byte that changes in the record meanwhile cannot
    // give it two different values. Decoding has to come before PublishInputs and UpdateSkeleton,
    // which take their values from tables_.
    uint8_t input[sizeof(rec->controllerInput)];
    for (size_t i = 0; i < sizeof(input); ++i) input[i] = Load(rec->controllerInput[i]);
    DecodeControllerInput(input, tables_);

    float* matrix = left ? rec->leftControllerPose : rec->rightControllerPose;
    float m[12];
    for (int i = 0; i < 12; ++i) m[i] = Load(matrix[i]);
    const Quat q = MatrixToQuaternion(m);
    // The matrix is row-major 3 x 4, so its translation sits at 3, 7 and 11. Each value is stored
    // as its own atomic, since GetPose can be called on another thread while this one writes.
    const float state[8] = {m[3],       m[7],       m[11],      1.0f,
                            float(q.w), float(q.x), float(q.y), float(q.z)};
    for (int i = 0; i < 8; ++i) poseState_[i].store(state[i], std::memory_order_relaxed);

    SetBoolProperty(propertyContainer_, vr::Prop_DeviceProvidesBatteryStatus_Bool, true);
    PublishInputs();
    UpdateSkeleton();
  }
  if (vr::IVRServerDriverHost* host = VRServerDriverHost())
    host->TrackedDevicePoseUpdated(objectId, GetPose(), sizeof(vr::DriverPose_t));
}

void TavTrackedControllerMP::PublishInputs() {
  vr::IVRDriverInput* input = VRDriverInput();
  if (!input) return;
  const bool left = role_ == vr::TrackedControllerRole_LeftHand;
  // The same key, such as "x", is looked up for both click and touch, so touchTable decides which
  // of the two decoded states a component shows. The offset 0.0 marks the value as current.
  for (const BooleanSource& s : left ? std::span(kLeftBooleans) : std::span(kRightBooleans)) {
    const bool value = s.touchTable ? tables_.Touched(s.key) : tables_.Pressed(s.key);
    input->UpdateBooleanComponent(booleanHandles_[s.slot], value, 0.0);
  }
  const std::string_view* scalars = left ? kLeftScalars : kRightScalars;
  for (int i = 0; i < kScalarCount; ++i)
    input->UpdateScalarComponent(scalarHandles_[i], tables_.Analog(scalars[i]), 0.0);
}

void TavTrackedControllerMP::UpdateSkeleton() {
  const bool right = role_ == vr::TrackedControllerRole_RightHand;
  HandSkeletonInput in;
  in.role = role_;
  const std::string_view* thumb = right ? kRightThumbKeys : kLeftThumbKeys;
  in.touchedPrimary = tables_.Touched(thumb[0]);
  in.touchedSecondary = tables_.Touched(thumb[1]);
  in.touchedJoystick = tables_.Touched(thumb[2]);
  in.touchedThumbRest = tables_.Touched(thumb[3]);
  const std::string_view* curls = right ? kRightCurlKeys : kLeftCurlKeys;
  for (int k = 0; k < 4; ++k) in.curls[k] = tables_.Analog(curls[k]);
  in.wristTiltX = wristTiltX_;
  in.wristTwistLeft = wristTwistLeft_;
  in.wristTwistRight = wristTwistRight_;
  BuildHandSkeleton(in, bones_);
  if (vr::IVRDriverInput* input = VRDriverInput()) {
    // The same bones go out for both motion ranges, so the hand looks alike whether or not an
    // application asks for a pose that fits around the controller.
    input->UpdateSkeletonComponent(skeletonHandle_, vr::VRSkeletalMotionRange_WithController,
                                   bones_, kHandBoneCount);
    input->UpdateSkeletonComponent(skeletonHandle_, vr::VRSkeletalMotionRange_WithoutController,
                                   bones_, kHandBoneCount);
  }
}

vr::DriverPose_t TavTrackedControllerMP::GetPose() {
  vr::DriverPose_t pose{};
  pose.result = vr::TrackingResult_Uninitialized;
  pose.poseIsValid = false;
  pose.deviceIsConnected = false;
  // Identity rotations, since an all-zero quaternion is no rotation and the early returns below
  // hand this pose out as it is.
  pose.qWorldFromDriverRotation.w = 1.0;
  pose.qDriverFromHeadRotation.w = 1.0;
  pose.qRotation.w = 1.0;

  const bool left = role_ == vr::TrackedControllerRole_LeftHand;
  const bool right = role_ == vr::TrackedControllerRole_RightHand;
  sShmOpenVRDriver* rec = context_ ? context_->DriverRecord() : nullptr;
  if (!rec || (!left && !right)) return pose;
  if (Load(left ? rec->connectedLeft : rec->connectedRight) == 0) return pose;

  // States 1 and 2 count as connected but leave the result uninitialised and the pose invalid; 3
  // and 4 are tracked normally; 5 keeps a valid pose marked out of range. Every state, the default
  // included, goes on to fill in position and motion.
  switch (Load(left ? rec->trackingStateLeft : rec->trackingStateRight)) {
    case 1:
    case 2:
      pose.deviceIsConnected = true;
      break;
    case 3:
    case 4:
      pose.result = vr::TrackingResult_Running_OK;
      pose.poseIsValid = true;
      pose.deviceIsConnected = true;
      break;
    case 5:
      pose.result = vr::TrackingResult_Running_OutOfRange;
      pose.poseIsValid = true;
      pose.deviceIsConnected = true;
      break;
    default:  // 0 and states outside the table: uninitialised and not connected
      break;
  }

  float p[8];
  for (int i = 0; i < 8; ++i) p[i] = poseState_[i].load(std::memory_order_relaxed);
  // Axes of the record to the runtime's: x and y swapped, z negated; the world turned by 90° about
  // z on the world side of the orientation.
  pose.vecPosition[0] = p[1];
  // A recorded position (1, 2, 3) comes out as (2, 1, -3). Swap and negation together form a
  // proper rotation, so handedness is kept. The velocities below use the same mapping and must
  // change with it.
  pose.vecPosition[1] = p[0];
  pose.vecPosition[2] = -p[2];
  // Multiplied from the left, the turn about z acts after the controller's own rotation, that is,
  // in world axes; the other order would turn it about the controller's own z.
  const Quat q =
      QuatMultiply(QuatRz(double(worldRotationZ_) * kDegToRad), Quat{p[4], p[5], p[6], p[7]});
  pose.qRotation = {q.w, q.x, q.y, q.z};
  // The tilt about x and the y offset travel in the driver-from-head fields, so the runtime
  // applies them on top of the rotation and position above; adding them there as well would count
  // them twice.
  const Quat head = QuatRx(double(driverFromHeadAngleX_) * kDegToRad);
  pose.qDriverFromHeadRotation = {head.w, head.x, head.y, head.z};
  pose.vecDriverFromHeadTranslation[1] = driverFromHeadOffsetY_;

  float* v = left ? rec->leftControllerVelocity : rec->rightControllerVelocity;
  float* w = left ? rec->leftControllerAngularVelocity : rec->rightControllerAngularVelocity;
  float vel[3], ang[3];
  for (int i = 0; i < 3; ++i) {
    vel[i] = Load(v[i]);
    ang[i] = Load(w[i]);
  }
  // Linear and angular values are reported at half their recorded size: a velocity of (0.2, 0.4,
  // 0.6) becomes (0.2, 0.1, -0.3).
  pose.vecVelocity[0] = 0.5 * vel[1];
  pose.vecVelocity[1] = 0.5 * vel[0];
  pose.vecVelocity[2] = -0.5 * vel[2];
  pose.vecAngularVelocity[0] = 0.5 * ang[1];
  pose.vecAngularVelocity[1] = 0.5 * ang[0];
  pose.vecAngularVelocity[2] = -0.5 * ang[2];

  // Both times are on the host's monotonic clock; the difference is signed, so a pose stamped a
  // little after "now" gives a small negative offset.
  const int64_t poseNs =
      orvel::platform::NsFromControllerPoseTime(Load(rec->controllerPoseTime[left ? 0 : 1]));
  const int64_t now = orvel::platform::GetClock().NowNs();
  pose.poseTimeOffset = orvel::platform::PoseTimeOffsetFromNs(now - poseNs);
  return pose;
}

void TavTrackedControllerMP::HandleEvent(const vr::VREvent_t& event, sShmOpenVRDriver* record) {
  if (event.eventType != vr::VREvent_Input_HapticVibration) return;
  // The provider passes each event it takes to both controllers, so the handle decides whose it
  // is. The invalid value is refused first; otherwise, before a component exists, an event
  // carrying that same value would match.
  const vr::VRInputComponentHandle_t handle = hapticHandle_.load(std::memory_order_relaxed);
  if (handle == vr::k_ulInvalidInputComponentHandle ||
      event.data.hapticVibration.componentHandle != handle)
    return;
  if (!record) return;  // bus closed: the event is dropped
  const vr::VREvent_HapticVibration_t h =
      event.data.hapticVibration;  // a copy: the event is packed
  // Request slot 0 belongs to the left hand and slot 1 to the right; a controller of neither role
  // posts nothing.
  if (roleName_ == "ORVEL_MPCONTROLLER_LEFT")
    orvel::bus::PostHapticRequest(record->hapticRequest[0], h.fDurationSeconds, h.fFrequency,
                                  h.fAmplitude);
  else if (roleName_ == "ORVEL_MPCONTROLLER_RIGHT")
    orvel::bus::PostHapticRequest(record->hapticRequest[1], h.fDurationSeconds, h.fFrequency,
                                  h.fAmplitude);
}

}  // namespace orvel::driver
