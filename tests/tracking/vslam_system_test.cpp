// The head-tracking system and its exports: the edge cases as one table, the IMU path's exception
// handling and trace file, the camera-pose section read by a second process, and open/close
// racing uploads and getters on another thread.
#include "orvelhmd_6dof/vslam_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "orvelhmd_6dof/vslam_api.h"
#include "orvelhmd_setting.h"
#include "platform/shared_memory.h"
#include "sim/stereo_rig.h"
#include "tests/common/run_program.h"
#include "tests/common/test_env.h"

namespace orvel::test {
namespace {

// The simulated rig's calibration document, written once per process.
const std::string& CalibrationPath() {
  // A function-local static is initialised once, even if several threads arrive together, so the
  // lambda writes the file on the first call and later calls return the same path. A failed write
  // is reported as a test failure, but the path is still returned.
  static const std::string path = [] {
    const std::string dir = MakeTempSubdir("vslam-calibration");
    std::string error;
    EXPECT_TRUE(sim::StereoRig().WriteCalibration(dir, &error)) << error;
    return dir + "/" + kCalibrationFileName;
  }();
  return path;
}

// Parses the file anew on each call, so a test may change its settings without affecting another.
// A failed read marks the test as failed and still returns the settings object.
OLHMD::OrvelHMDSetting Calibration() {
  OLHMD::OrvelHMDSetting settings;
  EXPECT_TRUE(settings.ReadConfigFromFile(CalibrationPath()));
  return settings;
}

// A textured left image and a black right one: features to detect, no stereo points (lost).
struct LostPair {
  // cv::Mat takes rows before columns, so both are 640 wide and 480 high, one byte per pixel. The
  // tests hand over only the data pointers, which carry no size.
  cv::Mat left = cv::Mat(480, 640, CV_8UC1), right = cv::Mat::zeros(480, 640, CV_8UC1);
  LostPair() {
    // The fixed seed gives the same noise in each run, so frame counts in the tests are
    // repeatable. The upper bound of fill is exclusive, giving bytes 0 to 255; the blur then
    // spreads single-pixel noise into small blobs.
    cv::RNG rng(7);
    rng.fill(left, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(left, left, cv::Size(5, 5), 1.5);
  }
};

// The stream must be declared before the system, which writes its messages to it: members are
// constructed in this order and destroyed in reverse, so the stream exists for the system's whole
// life.
struct OpenSystem {
  std::ostringstream out;
  VSLAM_System system{true, out};
  OpenSystem() { system.OpenSettings(Calibration()); }
};

const Eigen::Vector3d kRestAccel(0, 1, 0);  // +1 g up, as the headset reports at rest

// Right-handed turn about X by a radians: Rx(pi/2) takes +Y to +Z. The gravity and quaternion
// expectations below rely on this sign.
Eigen::Matrix3d Rx(double a) { return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitX()).matrix(); }

// Sets the timestamp alone; the window case tells keyframes apart by it, so each one needs a
// different value.
VSLAM_Keyframe KeyframeAt(double t) {
  VSLAM_Keyframe k;
  k.timestamp = t;
  return k;
}

struct EdgeCase {
  const char* name;
  std::function<void()> check;
};

// The cases run in table order in one process. An ASSERT that fails inside a case returns from
// that case's lambda only, so the later ones still run. The cases that use the olVSLAM_ exports
// share one process-wide instance, so each must leave it closed.
TEST(VslamSystem, EdgeCases) {
  const std::vector<EdgeCase> cases = {
      {"first IMU sample after open or reset only starts the clock",
       [] {
         OpenSystem s;
         EXPECT_EQ(s.system.UploadIMUData(5.0, kRestAccel, Eigen::Vector3d::Zero()), 0);
         EXPECT_EQ(s.system.LastImuTime(), 5.0);
         // The sample at 5.0 set the clock but gave no interval to integrate over, so nothing
         // reached the filter. The next one, 1 ms later, is the first to return 1.
         EXPECT_EQ(s.system.ImuFilter().RecordCount(), 0u);
         EXPECT_EQ(s.system.UploadIMUData(5.001, kRestAccel, Eigen::Vector3d::Zero()), 1);
         s.system.Reset();
         // -1 means that no sample has arrived. Reset must go back to it: with 5.001 kept, the
         // sample at 6.0 would be taken as a step of 0.999 s instead of a new start.
         EXPECT_EQ(s.system.LastImuTime(), -1.0);
         EXPECT_EQ(s.system.UploadIMUData(6.0, kRestAccel, Eigen::Vector3d::Zero()), 0);
       }},
      {"first stereo frame after open or reset is only timed",
       [] {
         OpenSystem s;
         LostPair p;
         EXPECT_EQ(s.system.UploadStereoImages(1.0, p.left.data, p.right.data), 0);
         EXPECT_FALSE(s.system.LastImageStages().tracked);
         EXPECT_EQ(s.system.UploadStereoImages(1.033, p.left.data, p.right.data), 1);
         EXPECT_TRUE(s.system.LastImageStages().tracked);
       }},
      {"accelerometer bias aligns R0 with gravity",
       [] {
         OpenSystem s;
         // The expected rotations follow from v = (0, 1, 0) + bias. A bias of (0, -1, 0) cancels
         // v, which leaves no direction to align, so identity is expected. A bias of (0, 0, 1)
         // gives (0, 1, 1), 45 degrees from +Y towards +Z, which is Rx(pi/4).
         const std::array<std::pair<Eigen::Vector3d, Eigen::Matrix3d>, 3> table = {{
             {Eigen::Vector3d(0, 0, 0), Eigen::Matrix3d::Identity()},
             {Eigen::Vector3d(0, -1, 0), Eigen::Matrix3d::Identity()},  // |v| = 0
             {Eigen::Vector3d(0, 0, 1), Rx(M_PI / 4)},
         }};
         for (const auto& [bias, R0] : table) {
           s.system.AlignToGravity(bias);
           EXPECT_TRUE(s.system.InitialRotation().isApprox(R0, 1e-12)) << bias.transpose();
         }
       }},
      {"a still head freezes the published pose to the bit and skips tracking",
       [] {
         OpenSystem s;
         LostPair p;
         double t = 0;
         const Eigen::Vector3d gyro(0, 0, 0);
         // 400 samples 1 ms apart cover 0.4 s of rest. t keeps its value after the loop, so the
         // frames and the second run of samples continue the same time line.
         for (int i = 0; i < 400; ++i, t += 0.001) s.system.UploadIMUData(t, kRestAccel, gyro);
         ASSERT_EQ(s.system.ImuFilter().StillnessCountdown(), 0);
         const Eigen::Matrix4d frozen = s.system.PublishedPose();
         // The first frame is only timed, so a second one is needed to show that it is stillness
         // that skips the tracking. That frame still returns 1: it was accepted, though not
         // tracked.
         s.system.UploadStereoImages(t, p.left.data, p.right.data);
         EXPECT_EQ(s.system.UploadStereoImages(t + 0.033, p.left.data, p.right.data), 1);
         EXPECT_FALSE(s.system.LastImageStages().tracked);
         // A tilt below the stillness thresholds moves the filters but not the output.
         for (int i = 0; i < 200; ++i, t += 0.001) {
           s.system.UploadIMUData(t, Eigen::Vector3d(0.005, 1, 0), Eigen::Vector3d(0.3, 0, 0));
         }
         // Two preconditions for the comparison below: the countdown is still 0, so the head
         // counts as still, and the attitude has left identity. Without the second, an unchanged
         // output would prove nothing.
         ASSERT_EQ(s.system.ImuFilter().StillnessCountdown(), 0);
         EXPECT_FALSE(
             s.system.ImuFilter().GetAttitude().isApprox(Eigen::Matrix3d::Identity(), 1e-9));
         // Compares the bytes of all 16 doubles, so a change in the last bit or in the sign of a
         // zero fails too, which a tolerance would let through.
         EXPECT_EQ(std::memcmp(frozen.data(), s.system.PublishedPose().data(), sizeof(double) * 16),
                   0);
       }},
      {"relocalisation is tried from the 15th lost frame; the trying line at 30",
       [] {
         OpenSystem s;
         s.system.SetRelocalizationEnable(true);
         LostPair p;
         s.system.UploadStereoImages(0.0, p.left.data, p.right.data);
         // The frame at 0.0 was only timed, so frame n of this loop is the nth lost one. Running
         // to 31 goes one past the log threshold and shows that the line is not printed again.
         for (int lost = 1; lost <= 31; ++lost) {
           cv::Mat l = p.left.clone(), r = p.right.clone();
           s.system.UploadStereoImages(lost / 30.0, l.data, r.data);
           ASSERT_EQ(s.system.LostCount(), lost);
           EXPECT_EQ(s.system.LastImageStages().relocalizeAttempted, lost >= 15) << lost;
         }
         const std::string out = s.out.str();
         EXPECT_NE(out.find("[Relocalization] trying... (lost=30 frames, features="),
                   std::string::npos)
             << out;
         // The first and last occurrence are at the same place only if there is one. Both searches
         // would also agree if there were none, which the check above rules out.
         EXPECT_EQ(out.find("trying"), out.rfind("trying")) << "one trying line only";
       }},
      {"keyframe window: bundle adjustment from 3 keyframes, the 26th drops the oldest",
       [] {
         OpenSystem s;
         VSLAM_MappingEngine& engine = s.system.MappingEngine();
         // A point that no adjustment would produce from these empty keyframes. While exportPoints
         // still equals it, bundle adjustment has not replaced the exported points.
         const std::vector<Eigen::Vector3d> marker = {Eigen::Vector3d(9, 9, 9)};
         engine.exportPoints = marker;
         for (int k = 0; k < 26; ++k) {
           // Each pass queues one keyframe with the tracker and lets KeyframeStep move it into the
           // engine's window, which is why the queue must be empty at the end. k = 2 brings the
           // third keyframe.
           s.system.Tracker().keyframes.push_back(KeyframeAt(k));
           Eigen::Matrix4d V = Eigen::Matrix4d::Identity();
           s.system.KeyframeStep(V);
           if (k < 2) {
             EXPECT_EQ(engine.exportPoints, marker) << "no run before 3 keyframes";
           }
           if (k == 2) {
             EXPECT_NE(engine.exportPoints, marker) << "first run at 3 keyframes";
           }
         }
         // Timestamps 0 to 25 were pushed. With a window of 25 the one at 0 is dropped, so the
         // front is 1.
         ASSERT_EQ(engine.window.size(), 25u);
         EXPECT_EQ(engine.window.front().timestamp, 1.0);
         EXPECT_TRUE(s.system.Tracker().keyframes.empty());
       }},
      {"output frame and the export section's pose and point blocks",
       [] {
         OpenSystem s;
         Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
         T.topRightCorner<3, 1>() = Eigen::Vector3d(1, 2, 3);
         // The output frame negates Y and Z and keeps X, so (1, 2, 3) becomes (1, -2, -3). The
         // exported points go through the same change.
         const Eigen::Vector3d published = VSLAM_System::ToOutputFrame(T).topRightCorner<3, 1>();
         EXPECT_EQ(published, Eigen::Vector3d(1, -2, -3));
         // 2000 more points than the section has records for, so the export has to cut the list.
         // Each x is the point's own index, exact as a float, so a record shows which point it
         // holds.
         std::vector<Eigen::Vector3d> points(12000);
         std::vector<int32_t> flags(12000, 1);
         for (size_t i = 0; i < points.size(); ++i) points[i] = Eigen::Vector3d(i, 0.5, 0.25);
         s.system.MappingEngine().exportPoints = points;
         s.system.MappingEngine().exportFlags = flags;
         s.system.ExportPose(T);
         auto view = platform::SharedMemory::Map(VSLAM_CameraPoseMapping::kName,
                                                 VSLAM_CameraPoseMapping::kSize,
                                                 platform::SharedMemory::Mode::kOpen);
         ASSERT_TRUE(view);
         const uint8_t* base = view->As<uint8_t>();
         // The section starts with seven floats: the position, then the quaternion as x, y, z, w.
         // No rotation is therefore 0, 0, 0, 1.
         float pose[7];
         std::memcpy(pose, base, sizeof pose);
         const std::vector<float> expectedPose = {1, -2, -3, 0, 0, 0, 1};
         EXPECT_EQ(std::vector<float>(pose, pose + 7), expectedPose);
         int32_t count = 0;
         // The count is an int32 at byte 1024 and the records follow at 1028, 16 bytes each: three
         // floats and an int32 flag. The last one, 9999, starts at 1028 + 159984 = 161012 and ends
         // at 161028.
         std::memcpy(&count, base + 1024, 4);
         EXPECT_EQ(count, 10000);
         float last[3];
         int32_t flag = 0;
         std::memcpy(last, base + 1028 + 9999 * 16, 12);
         std::memcpy(&flag, base + 1028 + 9999 * 16 + 12, 4);
         const std::vector<float> expectedLast = {9999, -0.5, -0.25};
         EXPECT_EQ(std::vector<float>(last, last + 3), expectedLast);
         EXPECT_EQ(flag, 1);
         // Starts at byte 161028, directly after the last record. Points 10000 to 11999 would land
         // here if the list were not cut, so the rest of the section must still be zero.
         for (size_t b = 1028 + 10000 * 16; b < VSLAM_CameraPoseMapping::kSize; ++b) {
           ASSERT_EQ(base[b], 0) << "byte " << b << " beyond the 10000th record";
         }
       }},
      {"exports: identity pose, guard bytes, null buffers, closed instance",
       [] {
         ASSERT_EQ(olVSLAM_OpenDataSet(CalibrationPath()), 1);
         // Four floats longer than a pose and filled with -7, a value absent from the identity
         // matrix. If any of the four changes, the getter wrote past the pose.
         std::array<float, OLVSLAM_POSE_FLOATS + 4> pose;
         pose.fill(-7.0f);
         olVSLAM_GetPose(pose.data());
         const std::vector<float> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
         EXPECT_EQ(std::vector<float>(pose.begin(), pose.begin() + 16), identity);
         for (size_t i = OLVSLAM_POSE_FLOATS; i < pose.size(); ++i) EXPECT_EQ(pose[i], -7.0f);
         float q[4] = {};
         olVSLAM_GetRotQuaternion(q);
         const std::vector<float> unit = {0, 0, 0, 1};
         EXPECT_EQ(std::vector<float>(q, q + 4), unit);
         olVSLAM_GetPose(nullptr);
         olVSLAM_GetRotQuaternion(nullptr);
         olVSLAM_GetPosition(nullptr);
         EXPECT_EQ(olVSLAM_Close(), 1);
         // After the close the getter must leave the buffer as it was, so a caller that reuses a
         // buffer sees its old contents and no error.
         pose.fill(-7.0f);
         olVSLAM_GetPose(pose.data());
         for (float v : pose) EXPECT_EQ(v, -7.0f);
         const float accel[3] = {0, 1, 0}, gyro[3] = {0, 0, 0};
         olVSLAM_UploadIMUData(1.0, accel, gyro, true);
         EXPECT_EQ(olVSLAM_GetTimeStamp(), -1.0) << "a closed instance takes no samples";
       }},
      {"an unreadable data-set calibration leaves the instance closed, open still answers 1",
       [] {
         testing::internal::CaptureStderr();
         // The return value does not tell the caller that the open failed. Only the message on
         // stderr shows it, and the instance behaving as closed: the timestamp stays -1 and the
         // getters write nothing.
         EXPECT_EQ(olVSLAM_OpenDataSet(TempDir() + "/missing/orvelhmd_conf.json"), 1);
         const std::string err = testing::internal::GetCapturedStderr();
         EXPECT_NE(err.find("cannot read the calibration"), std::string::npos) << err;
         const float accel[3] = {0, 1, 0}, gyro[3] = {0, 0, 0};
         olVSLAM_UploadIMUData(1.0, accel, gyro, true);
         EXPECT_EQ(olVSLAM_GetTimeStamp(), -1.0);
         float pose[16] = {};
         olVSLAM_GetPose(pose);
         // An open instance would have written an identity pose, with 1 in this element, so the 0
         // from the initialiser shows that nothing was written.
         EXPECT_EQ(pose[0], 0.0f);
       }},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

// Every export with no instance: true when each gave its neutral result.
bool NoInstanceResultsAreNeutral() {
  float pose[16] = {};
  olVSLAM_GetPose(pose);
  const float a[3] = {0, 1, 0};
  olVSLAM_UploadIMUData(1.0, a, a, true);
  olVSLAM_UploadIMUAccelBias(a);
  olVSLAM_UploadStereoImages(1.0, nullptr, nullptr);
  olVSLAM_ResetPose();
  olVSLAM_SetRelocalizationEnable(true);
  olVSLAM_SetHeuristicSuppressionEnable(false);
  // Close returns 0 here, against 1 when it had an instance to close. The calls above without a
  // result are checked only for returning, and the zeroed pose for staying zero.
  return olVSLAM_GetTimeStamp() == -1.0 && olVSLAM_GetTimeStamp_ns() == -1 &&
         olVSLAM_Close() == 0 && !olVSLAM_ValidateTrackinQuality() && pose[0] == 0.0f;
}

// In a fresh process (no instance yet) every export answers at once with its neutral result.
TEST(VslamSystem, NoInstanceNeutralResults) {
  // The threadsafe style starts the test binary again for the child instead of continuing from a
  // fork, so an instance that earlier tests created in this process cannot be present there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(NoInstanceResultsAreNeutral() ? 0 : 1), testing::ExitedWithCode(0), "");
}

// The probe is a plain function pointer with a void* context, hence the static method and the
// cast. Neither exception type derives from the other, so the flag decides which of the system's
// two messages appears.
struct Thrower {
  bool runtime = true;
  static void Throw(void* self) {
    if (static_cast<Thrower*>(self)->runtime) throw std::runtime_error("probe failure");
    throw std::logic_error("probe logic");
  }
};

TEST(VslamSystem, ImuPathExceptionIsCaughtTracedAndReleasesTheLock) {
  const std::string docs = MakeTempSubdir("documents");
  std::filesystem::create_directories(docs + "/LumoraLink");
  setenv("XDG_DOCUMENTS_DIR", docs.c_str(), 1);
  OpenSystem s;
  Thrower thrower;
  s.system.SetImuPathProbe(&Thrower::Throw, &thrower);
  // The probe is already set, yet the output below has two entries for three uploads: the sample
  // that only starts the clock does not reach it.
  s.system.UploadIMUData(0.0, kRestAccel, Eigen::Vector3d::Zero());
  EXPECT_EQ(s.system.UploadIMUData(0.001, kRestAccel, Eigen::Vector3d::Zero()), 1);
  thrower.runtime = false;
  EXPECT_EQ(s.system.UploadIMUData(0.002, kRestAccel, Eigen::Vector3d::Zero()), 1);
  EXPECT_EQ(s.out.str(),
            "exception runtime error: probe failure\nexception other error: probe logic\n");
  // The lock is free: another thread reads the pose.
  auto reader = std::async(std::launch::async, [&] { return s.system.PublishedPose(); });
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const std::string trace = ReadFile(docs + "/LumoraLink/strace.log");
  // rfind with position 0 can match only at the very start, so this checks that the trace begins
  // with an entry header.
  EXPECT_EQ(trace.rfind("Exception, at ", 0), 0u) << trace;
  size_t entries = 0;
  for (size_t at = trace.find("Exception, at "); at != std::string::npos;
       at = trace.find("Exception, at ", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
  EXPECT_NE(trace.find("0# "), std::string::npos) << "numbered stack frames";
  unsetenv("XDG_DOCUMENTS_DIR");
}

TEST(VslamSystem, SecondProcessReadsTheCameraPoseSection) {
  OpenSystem s;
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = Rx(M_PI / 2);
  T.topRightCorner<3, 1>() = Eigen::Vector3d(0.5, 0.25, -1.0);
  s.system.MappingEngine().exportPoints = {Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(-1, 0.5, 2)};
  s.system.MappingEngine().exportFlags = {1, 0};
  s.system.ExportPose(T);
  // The system must still be alive while the peer runs, because the section is removed when its
  // holder is destroyed.
  const RunResult peer = RunProgram(TestProgram("camerapos_peer"), {"2"});
  ASSERT_EQ(peer.code, 0) << peer.err;
  // F Rx(90) F = Rx(90): q = (sin 45, 0, 0, cos 45).
  EXPECT_EQ(peer.out,
            "pose 0.5 -0.25 1 0.707107 0 0 0.707107\n"
            "count 2\n"
            "point 1 -2 -3 1\n"
            "point -1 -0.5 -2 0\n");
}

// The section belongs to the process that holds its lock: a second process with head tracking
// neither zeroes nor removes it while the first runs; a section left by a process that ended
// without removing it is taken over and zeroed.
TEST(VslamSystem, CameraPoseSectionBelongsToTheLiveProcessThatHoldsIt) {
  {
    VSLAM_CameraPoseMapping first;
    ASSERT_TRUE(first.IsMapped());
    // WritePose stores the numbers as given, with no change of axes, unlike ExportPose; the peers
    // therefore print 0.25 and -1 with the same signs.
    first.WritePose(Eigen::Vector3d(0.5, 0.25, -1.0), Eigen::Vector4d(0, 0, 0, 1));
    const RunResult second = RunProgram(TestProgram("camerapos_peer"), {"take-over"});
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.out, "holder mapped 0\npose 0.5 0.25 -1 0 0 0 1\ncount 0\n");
    EXPECT_NE(second.err.find("another running process holds it"), std::string::npos) << second.err;
    // Runs after the second process has ended, and so shows that its exit did not remove the first
    // holder's section either.
    const RunResult reader = RunProgram(TestProgram("camerapos_peer"), {"0"});
    EXPECT_EQ(reader.out, "pose 0.5 0.25 -1 0 0 0 1\ncount 0\n") << reader.err;
  }
  EXPECT_FALSE(platform::SharedMemory::Exists(VSLAM_CameraPoseMapping::kName));

  // What a process that crashed left: the next holder zeroes it, and removes it at its end (both
  // peers under a prefix of their own, which this process holds no lock of).
  const std::vector<std::string> own{"ORVEL_SHM_PREFIX=" + std::to_string(getpid()) + "crashed."};
  const RunResult crashed = RunProgram(TestProgram("camerapos_peer"), {"crash"}, own);
  EXPECT_EQ(crashed.out, "holder mapped 1\n") << crashed.err;
  const RunResult left = RunProgram(TestProgram("camerapos_peer"), {"0"}, own);
  EXPECT_EQ(left.out, "pose 1 2 3 0 0 0 1\ncount 0\n") << left.err;
  const RunResult next = RunProgram(TestProgram("camerapos_peer"), {"take-over"}, own);
  EXPECT_EQ(next.out, "holder mapped 1\npose 0 0 0 0 0 0 0\ncount 0\n") << next.err;
  // The peer finds no section to open and exits with 1: the process that took it over has removed
  // it.
  EXPECT_EQ(RunProgram(TestProgram("camerapos_peer"), {"0"}, own).code, 1);
}

// The server opens and closes head tracking on one thread while its IMU thread keeps uploading
// and reading: no call may use a freed instance or camera model.
TEST(VslamSystem, OpenCloseWhileAnotherThreadUploadsAndReads) {
  std::atomic<bool> done{false};
  std::atomic<int> writtenPoses{0};
  std::thread imu([&] {
    LostPair p;
    double t = 0;
    const float accel[3] = {0.01f, 1.0f, 0.0f}, gyro[3] = {5.0f, 0.0f, 0.0f};
    for (int i = 0; !done.load(); ++i, t += 0.001) {
      olVSLAM_UploadIMUAccelBias(accel);
      olVSLAM_UploadIMUData(t, accel, gyro, i % 2 == 0);
      std::array<float, 16> pose;
      // If the element still holds -7 after the call, no instance was open at that moment and
      // there is nothing to check. Otherwise the pose must have been written whole.
      pose.fill(-7.0f);
      olVSLAM_GetPose(pose.data());
      if (pose[15] != -7.0f) {
        EXPECT_EQ(pose[12], 0.0f);
        EXPECT_EQ(pose[15], 1.0f);
        ++writtenPoses;
      }
      float q[4], position[3];
      olVSLAM_GetRotQuaternion(q);
      olVSLAM_GetPosition(position);
      olVSLAM_ValidateTrackinQuality();
      olVSLAM_GetTimeStamp();
      olVSLAM_GetTimeStamp_ns();
      // One frame per 25 samples, 25 ms of sample time, so image uploads also meet the opens and
      // closes.
      if (i % 25 == 0) olVSLAM_UploadStereoImages(t, p.left.data, p.right.data);
    }
  });
  for (int round = 0; round < 20; ++round) {
    olVSLAM_OpenDataSet(CalibrationPath());
    olVSLAM_SetHeuristicSuppressionEnable(round % 2 == 0);
    olVSLAM_SetRelocalizationEnable(true);
    // The timestamp is -1 without an instance and passes 0 once this one has taken a sample.
    // Waiting for it makes the reset and the close run against a thread that is really uploading.
    WaitFor([&] { return olVSLAM_GetTimeStamp() > 0; }, 5000);
    olVSLAM_ResetPose();
    olVSLAM_Close();
  }
  done = true;
  imu.join();
  // Guards against an empty pass: had no getter met an open instance, the pose checks in the
  // thread would not have run.
  EXPECT_GT(writtenPoses.load(), 0);
}

}  // namespace
}  // namespace orvel::test
