// The dataset recorder: the service's threads hand it head poses, head and controller IMU samples,
// camera frames and controller poses; a writer thread turns them into text files and JPEG images
// under offline_data/<start ms>/ in the working directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace tamo {

// Threads: each ring has one producer (AddHeadPose and AddHeadImu on the head-pose thread,
// AddImage on the image thread, AddHandImu and AddHandPose on the serial read thread) and one
// consumer (the writer thread, or Stop after it has ended). A producer fills the slot and then
// publishes its write counter (release); the consumer reads the counter (acquire), the slot, and
// publishes its read counter. A producer never overwrites a slot the writer has not read: when
// its ring is full the new record is dropped and counted. Start and Stop run on the socket thread
// (and Stop on the owner's thread at the end); recording is atomic.
class DataSetHelper {
 public:
  static constexpr uint32_t kImageWidth = 1280;
  static constexpr uint32_t kImageHeight = 480;
  static constexpr int64_t kMaxRecordingMs = 600000;

  DataSetHelper();
  ~DataSetHelper();
  DataSetHelper(const DataSetHelper&) = delete;
  DataSetHelper& operator=(const DataSetHelper&) = delete;

  // Begins a recording; true when one runs (a running one is kept). False, logged, when the
  // recording folder cannot be made.
  bool Start();
  void Stop();
  bool Recording() const { return recording_.load(std::memory_order_acquire); }
  // The folder of the current or last recording.
  std::string Folder() const { return folder_; }
  // Records dropped because their ring was full, since the last Start.
  uint64_t Dropped() const;

  void AddHeadPose(const float position[3], const float quaternion[4], uint64_t time);
  void AddHeadImu(const float acceleration[3], const float angularRate[3], uint64_t time);
  void AddHandImu(int hand, const int16_t accelerometer[3], const int16_t gyroscope[3],
                  uint64_t time);
  // Only 1280 x 480 frames are taken.
  void AddImage(uint64_t time, int32_t frameNumber, const uint8_t* pixels, uint32_t width,
                uint32_t height);
  void AddHandPose(int32_t hand, const float position[3], const float quaternion[4], uint64_t time);

 private:
  struct Rings;
  void WriterThread();
  // Writes every record published so far; true when any was written.
  bool Drain();
  void CloseFiles();

  std::unique_ptr<Rings> rings_;  // allocated once, on the first Start
  std::string folder_;
  std::string head_path_, image_list_path_, image_dir_, imu_paths_[3], controller_path_;
  FILE* head_file_ = nullptr;
  FILE* image_list_file_ = nullptr;
  FILE* imu_files_[3] = {nullptr, nullptr, nullptr};
  FILE* controller_file_ = nullptr;
  int64_t deadline_ms_ = 0;
  std::atomic<bool> recording_{false};
  std::thread writer_;
};

}  // namespace tamo
