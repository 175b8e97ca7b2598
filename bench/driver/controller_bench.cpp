// Controllers: microseconds per update pass (battery, decode, skeleton, pose and the host calls
// they make), with its parts, beside two baselines from the same run: the host calls of a pass
// alone (what any pass pays the runtime) and the bare read of the record fields a pass uses.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <atomic>
#include <cstring>

#include "api/vr_interfaces.h"
#include "protocol/bus_records.h"
#include "shared_hmd_data_bus.h"
#include "sources/controller_input.h"
#include "sources/driver_context.h"
#include "sources/hand_skeleton.h"
#include "sources/interface_cache.h"
#include "sources/tav_tracked_controller_mp.h"

namespace {

using orvel::driver::TavTrackedControllerMP;

// Runs the benchmark's thread on the core it is on for as long as it lives.
class PinToOneCore {
 public:
  // The old mask is saved first. If it can't be read, the thread is left as it is and the
  // benchmark runs unpinned, without an error.
  PinToOneCore() {
    pinned_ = sched_getaffinity(0, sizeof(old_), &old_) == 0;
    if (!pinned_) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    // From here on pinned_ means that the mask really was changed, which is the one case where the
    // destructor has something to restore.
    pinned_ = sched_setaffinity(0, sizeof(one), &one) == 0;
  }
  ~PinToOneCore() {
    if (pinned_) sched_setaffinity(0, sizeof(old_), &old_);
  }

 private:
  cpu_set_t old_;
  bool pinned_ = false;
};

// A runtime that takes every call and keeps nothing but a checksum.
class NullHost final : public vr::IVRDriverContext,
                       public vr::IVRServerDriverHost,
                       public vr::IVRProperties,
                       public vr::IVRDriverLog,
                       public vr::IVRDriverInput,
                       public vr::IVRDriverManager,
                       public vr::IVRResources {
 public:
  // Answers the version strings of four interfaces with this same object. The cast to the exact
  // base matters: with several bases, each has its own address inside the object, and the void
  // pointer carries no type to correct it later. An unknown or null name gives null and the
  // not-found error; the error pointer itself may be null.
  void* GetGenericInterface(const char* v, vr::EVRInitError* e) override {
    const std::string s = v ? v : "";
    void* p = nullptr;
    if (s == vr::IVRServerDriverHost_Version) p = static_cast<vr::IVRServerDriverHost*>(this);
    if (s == vr::IVRProperties_Version) p = static_cast<vr::IVRProperties*>(this);
    if (s == vr::IVRDriverLog_Version) p = static_cast<vr::IVRDriverLog*>(this);
    if (s == vr::IVRDriverInput_Version) p = static_cast<vr::IVRDriverInput*>(this);
    if (e) *e = p ? vr::VRInitError_None : vr::VRInitError_Init_InterfaceNotFound;
    return p;
  }
  vr::DriverHandle_t GetDriverHandle() override { return 1; }
  bool TrackedDeviceAdded(const char*, vr::ETrackedDeviceClass,
                          vr::ITrackedDeviceServerDriver*) override {
    return true;
  }
  // Adding a field of the argument to the checksum makes the caller's result count as used, at the
  // cost of one addition. The other update calls do the same.
  void TrackedDevicePoseUpdated(uint32_t, const vr::DriverPose_t& p, uint32_t) override {
    sum += p.qRotation.w;
  }
  void VsyncEvent(double) override {}
  void VendorSpecificEvent(uint32_t, vr::EVREventType, const vr::VREvent_Data_t&, double) override {
  }
  bool IsExiting() override { return false; }
  bool PollNextEvent(vr::VREvent_t*, uint32_t) override { return false; }
  void GetRawTrackedDevicePoses(float, vr::TrackedDevicePose_t*, uint32_t) override {}
  void RequestRestart(const char*, const char*, const char*, const char*) override {}
  uint32_t GetFrameTimings(vr::Compositor_FrameTiming*, uint32_t) override { return 0; }
  void SetDisplayEyeToHead(vr::TrackedDeviceIndex_t, const vr::HmdMatrix34_t&,
                           const vr::HmdMatrix34_t&) override {}
  void SetDisplayProjectionRaw(vr::TrackedDeviceIndex_t, const vr::HmdRect2_t&,
                               const vr::HmdRect2_t&) override {}
  void SetRecommendedRenderTargetSize(vr::TrackedDeviceIndex_t, uint32_t, uint32_t) override {}
  // The batch call succeeds while every entry in it is marked unknown, so a caller sees a runtime
  // that holds no properties.
  vr::ETrackedPropertyError ReadPropertyBatch(vr::PropertyContainerHandle_t, vr::PropertyRead_t* b,
                                              uint32_t n) override {
    for (uint32_t i = 0; i < n; ++i) b[i].eError = vr::TrackedProp_UnknownProperty;
    return vr::TrackedProp_Success;
  }
  const char* GetPropErrorNameFromEnum(vr::ETrackedPropertyError) override { return ""; }
  // Counts the buffer sizes and does not look at the buffers, so what is measured is the call and
  // not a copy.
  vr::ETrackedPropertyError WritePropertyBatch(vr::PropertyContainerHandle_t,
                                               vr::PropertyWrite_t* b, uint32_t n) override {
    for (uint32_t i = 0; i < n; ++i) sum += b[i].unBufferSize;
    return vr::TrackedProp_Success;
  }
  // Index plus one keeps the container for device 0 from being 0. Device 1, the controller used
  // here, gets container 2, the number the host-call baseline passes too.
  vr::PropertyContainerHandle_t TrackedDeviceToPropertyContainer(
      vr::TrackedDeviceIndex_t i) override {
    return i + 1;
  }
  void Log(const char*) override {}
  // Handles come from one counter shared by the component kinds and raised before use, so the
  // first is 1 and no two components of a host have the same one.
  vr::EVRInputError CreateBooleanComponent(vr::PropertyContainerHandle_t, const char*,
                                           vr::VRInputComponentHandle_t* h) override {
    *h = ++next;
    return vr::VRInputError_None;
  }
  vr::EVRInputError UpdateBooleanComponent(vr::VRInputComponentHandle_t, bool v, double) override {
    sum += v;
    return vr::VRInputError_None;
  }
  vr::EVRInputError CreateScalarComponent(vr::PropertyContainerHandle_t, const char*,
                                          vr::VRInputComponentHandle_t* h, vr::EVRScalarType,
                                          vr::EVRScalarUnits) override {
    *h = ++next;
    return vr::VRInputError_None;
  }
  vr::EVRInputError UpdateScalarComponent(vr::VRInputComponentHandle_t, float v, double) override {
    sum += v;
    return vr::VRInputError_None;
  }
  vr::EVRInputError CreateHapticComponent(vr::PropertyContainerHandle_t, const char*,
                                          vr::VRInputComponentHandle_t* h) override {
    *h = ++next;
    return vr::VRInputError_None;
  }
  vr::EVRInputError CreateSkeletonComponent(vr::PropertyContainerHandle_t, const char*, const char*,
                                            const char*, vr::EVRSkeletalTrackingLevel,
                                            const vr::VRBoneTransform_t*, uint32_t,
                                            vr::VRInputComponentHandle_t* h) override {
    *h = ++next;
    return vr::VRInputError_None;
  }
  // Reads the last bone alone, so n must be at least 1. With 31 bones that is t[30].
  vr::EVRInputError UpdateSkeletonComponent(vr::VRInputComponentHandle_t,
                                            vr::EVRSkeletalMotionRange,
                                            const vr::VRBoneTransform_t* t, uint32_t n) override {
    sum += t[n - 1].orientation.w;
    return vr::VRInputError_None;
  }

  // Running checksum of the arguments received. The benchmarks hand it to DoNotOptimize at the end
  // so that the work behind it has a visible use.
  double sum = 0;
  vr::VRInputComponentHandle_t next = 0;
};

// A server's bus with both controllers connected, tracked, moving their inputs.
struct ControllerRig {
  // The server and the host are declared before the context and the controller, which work with
  // them, and so are destroyed after them. The record pointer owns nothing.
  SharedHMDDataBus server;
  NullHost host;
  std::unique_ptr<orvel::driver::DriverContext> context;
  std::unique_ptr<TavTrackedControllerMP> left;
  sShmOpenVRDriver* record = nullptr;

  // Fills the record first, then connects the client side, then creates the controller. On false
  // the rig is only partly built; the destructor copes with that, so callers can simply return.
  bool Start() {
    if (!server.Initialize(true)) return false;
    // Points into the server's own bus memory. Writes through it are what the driver side reads,
    // and it is valid only as long as the server is.
    record = server.ByteToOpenVRDriverDataPtr(server.GetData(eShmVrDriver));
    record->runState = kRunStateSteamVR;
    record->driverWatchdog = 5.0001f;
    record->connectedLeft = 1;
    record->trackingStateLeft = 3;
    // Three rows of four: a rotation in the first three columns and a position in the last. The
    // rotation is a proper one (first row: 0.1296 + 0.2304 + 0.64 = 1) and turns about no single
    // axis, so the pose conversion is not fed an identity matrix.
    const float pose[12] = {0.36f, -0.48f, 0.8f,   0.1f,  0.8f, 0.6f,
                            0.0f,  1.2f,   -0.48f, 0.64f, 0.6f, -0.3f};
    std::memcpy(record->leftControllerPose, pose, sizeof(pose));
    // Sixteen bytes are given and the language sets the other sixteen to zero.
    // BM_DecodeControllerInput uses the same values, so its time can be compared with a whole
    // pass.
    const uint8_t input[32] = {0x13, 0x02, 0x45, 0x01, 0,   0,   0xB2, 0x40,
                               200,  90,   30,   220,  255, 128, 64,   10};
    std::memcpy(record->controllerInput, input, sizeof(input));
    // The cache is shared by the whole process, so it is pointed at this rig's host before the
    // driver objects are made.
    orvel::driver::InterfaceCache::Get().ResetForProvider(&host);
    context = std::make_unique<orvel::driver::DriverContext>(10.0f);
    context->CreateBusAndBuffer();
    // One poll takes in the record written above; Connected() then tells whether the context found
    // the bus.
    context->PollSharedMemory();
    if (!context->Connected()) return false;
    left = std::make_unique<TavTrackedControllerMP>(context.get(), 1);
    // Activate creates the components; its thread is stopped again so the benchmark runs the
    // passes alone. The handles stay.
    left->Activate(1);
    left->Deactivate();
    return true;
  }
  // The controller was given a raw pointer to the context, so it goes first. The context is null
  // when Start() failed early. The cache is cleared last, while the host still exists, so that the
  // next rig does not meet a pointer to a destroyed one.
  ~ControllerRig() {
    left.reset();
    if (context) context->Disconnect();
    orvel::driver::InterfaceCache::Get().ForgetProviderContext();
  }
};

// The pin is declared before the rig, so set-up runs on the chosen core too and the old mask comes
// back after the rig is gone. Start() is outside the loop and not timed.
void BM_ControllerUpdatePass(benchmark::State& state) {
  PinToOneCore pin;
  ControllerRig rig;
  if (!rig.Start()) return state.SkipWithError("bus");
  for (auto _ : state) rig.left->UpdatePass(1);
  benchmark::DoNotOptimize(rig.host.sum);
}
BENCHMARK(BM_ControllerUpdatePass)->Unit(benchmark::kMicrosecond);

// Baseline: the runtime calls of one pass with ready values (2 property writes, 12 boolean and
// 4 scalar updates, 2 skeleton updates of 31 bones, 1 pose).
void BM_BaselineHostCallsOfAPass(benchmark::State& state) {
  PinToOneCore pin;
  NullHost host;
  vr::VRBoneTransform_t bones[31] = {};
  // The host reads the last bone's w, so this gives the checksum something other than zero to add.
  bones[30].orientation.w = 1;
  vr::DriverPose_t pose{};
  float battery = 0.5f;
  bool yes = true;
  // Each pass adds 14.5 to the checksum: 4 + 1 for the property sizes, 6 for the odd-numbered
  // booleans, 0 + 0.25 + 0.5 + 0.75 for the scalars, 1 + 1 for the skeletons and 0 for the zeroed
  // pose.
  for (auto _ : state) {
    vr::IVRProperties* p = &host;
    vr::IVRDriverInput* in = &host;
    vr::IVRServerDriverHost* h = &host;
    vr::PropertyWrite_t w{};
    w.pvBuffer = &battery;
    w.unBufferSize = 4;
    p->WritePropertyBatch(2, &w, 1);
    w.pvBuffer = &yes;
    w.unBufferSize = 1;
    p->WritePropertyBatch(2, &w, 1);
    for (int i = 0; i < 12; ++i) in->UpdateBooleanComponent(uint64_t(i), (i & 1) != 0, 0.0);
    for (int i = 0; i < 4; ++i) in->UpdateScalarComponent(uint64_t(i), 0.25f * float(i), 0.0);
    in->UpdateSkeletonComponent(1, vr::VRSkeletalMotionRange_WithController, bones, 31);
    in->UpdateSkeletonComponent(1, vr::VRSkeletalMotionRange_WithoutController, bones, 31);
    h->TrackedDevicePoseUpdated(1, pose, sizeof(pose));
    // Makes the compiler treat memory as read and changed here, so it can't merge the passes or
    // keep the checksum in a register across them.
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(host.sum);
}
BENCHMARK(BM_BaselineHostCallsOfAPass)->Unit(benchmark::kMicrosecond);

// Baseline: the record fields a pass reads (32 input bytes, 12 pose floats, state, velocities,
// time), one relaxed load each.
void BM_BaselineRecordReads(benchmark::State& state) {
  PinToOneCore pin;
  ControllerRig rig;
  if (!rig.Start()) return state.SkipWithError("bus");
  sShmOpenVRDriver* r = rig.record;
  // Each pass makes 32 + 12 + 6 + 1 + 1 = 52 loads. Relaxed atomics ask for no ordering between
  // them, so this is close to the least that reading the fields one at a time can cost.
  for (auto _ : state) {
    uint32_t acc = 0;
    float f = 0;
    for (auto& b : r->controllerInput)
      acc += std::atomic_ref<uint8_t>(b).load(std::memory_order_relaxed);
    for (auto& x : r->leftControllerPose)
      f += std::atomic_ref<float>(x).load(std::memory_order_relaxed);
    for (int i = 0; i < 3; ++i) {
      f += std::atomic_ref<float>(r->leftControllerVelocity[i]).load(std::memory_order_relaxed);
      f += std::atomic_ref<float>(r->leftControllerAngularVelocity[i])
               .load(std::memory_order_relaxed);
    }
    acc += uint32_t(std::atomic_ref<int32_t>(r->trackingStateLeft).load(std::memory_order_relaxed));
    acc += uint32_t(
        std::atomic_ref<uint64_t>(r->controllerPoseTime[0]).load(std::memory_order_relaxed));
    // The two sums exist to give the loads a use; without these lines the compiler could treat the
    // results as dead.
    benchmark::DoNotOptimize(acc);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_BaselineRecordReads)->Unit(benchmark::kMicrosecond);

// Parts of a pass.
void BM_DecodeControllerInput(benchmark::State& state) {
  PinToOneCore pin;
  uint8_t input[32] = {0x13, 0x02, 0x45, 0x01, 0,   0,   0xB2, 0x40,
                       200,  90,   30,   220,  255, 128, 64,   10};
  orvel::driver::ControllerInputTables tables;
  for (auto _ : state) {
    // Hiding the input makes the compiler assume that the bytes may have changed, so it can't
    // decode once and reuse the answer. The same call on the tables afterwards keeps the result
    // alive.
    benchmark::DoNotOptimize(input);
    orvel::driver::DecodeControllerInput(input, tables);
    benchmark::DoNotOptimize(tables);
  }
}
BENCHMARK(BM_DecodeControllerInput)->Unit(benchmark::kMicrosecond);

void BM_BuildHandSkeleton(benchmark::State& state) {
  PinToOneCore pin;
  // One touch flag and two curls, one half and one full, are set; the remaining fields keep their
  // defaults. The pose is the same in each iteration, so the figure is for this one input.
  orvel::driver::HandSkeletonInput in;
  in.touchedPrimary = true;
  in.curls[0] = 0.5f;
  in.curls[3] = 1.0f;
  vr::VRBoneTransform_t bones[orvel::driver::kHandBoneCount];
  for (auto _ : state) {
    benchmark::DoNotOptimize(in);
    orvel::driver::BuildHandSkeleton(in, bones);
    benchmark::DoNotOptimize(bones);
  }
}
BENCHMARK(BM_BuildHandSkeleton)->Unit(benchmark::kMicrosecond);

void BM_ControllerGetPose(benchmark::State& state) {
  PinToOneCore pin;
  ControllerRig rig;
  if (!rig.Start()) return state.SkipWithError("bus");
  // One full pass runs before the timing, so GetPose is measured on a controller that has already
  // taken in the record, not on a freshly activated one.
  rig.left->UpdatePass(1);
  for (auto _ : state) benchmark::DoNotOptimize(rig.left->GetPose());
}
BENCHMARK(BM_ControllerGetPose)->Unit(benchmark::kMicrosecond);

}  // namespace
