// The dataset recorder: lock-free rings filled by the service's threads, drained by a writer
// thread into offline_data/<start ms>/.
#include "service/data_set_helper.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "service/radio/radio_log.h"
#include "service_common/service_utils.h"

namespace tamo {

namespace {
constexpr const char* kTag = "DataSetHelper";

bool MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  struct stat st {};
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct HeadPoseRecord {
  float position[3];
  float quaternion[4];
  uint64_t time;
};
struct HeadImuRecord {
  uint32_t kind;
  float acceleration[3];
  float angularRate[3];
  uint64_t time;
};
struct HandImuRecord {
  uint32_t kind;
  int16_t accelerometer[3];
  int16_t gyroscope[3];
  uint64_t time;
};
struct ImageRecord {
  uint64_t time;
  int32_t frameNumber;
  uint8_t pixels[DataSetHelper::kImageWidth * DataSetHelper::kImageHeight];
};
struct HandPoseRecord {
  int32_t hand;
  float position[3];
  float quaternion[4];
  uint64_t time;
};

// One producer, one consumer. Slots are zeroed memory allocated once.
template <class T, uint64_t N>
class Ring {
 public:
  Ring() : slots_(static_cast<T*>(std::calloc(N, sizeof(T)))) {
    if (slots_ == nullptr) throw std::bad_alloc();
  }
  ~Ring() { std::free(slots_); }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Producer: the slot to fill, or null (counted) while the writer has not read the slot.
  T* Claim() {
    const uint64_t w = write_.load(std::memory_order_relaxed);
    if (w - read_.load(std::memory_order_acquire) >= N) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    return &slots_[w % N];
  }
  void Publish() {
    write_.store(write_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  // Consumer: the oldest unread record, or null.
  const T* Peek() const {
    const uint64_t r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_acquire)) return nullptr;
    return &slots_[r % N];
  }
  void Pop() { read_.store(read_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  // Consumer, while no recording runs: forget records published after the last drain.
  void Skip() { read_.store(write_.load(std::memory_order_acquire), std::memory_order_release); }
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  void ResetDropped() { dropped_.store(0, std::memory_order_relaxed); }

 private:
  T* slots_;
  std::atomic<uint64_t> write_{0};
  std::atomic<uint64_t> read_{0};
  std::atomic<uint64_t> dropped_{0};
};
}  // namespace

struct DataSetHelper::Rings {
  Ring<HeadPoseRecord, 1000> headPose;
  Ring<HeadImuRecord, 1000> headImu;
  Ring<HandImuRecord, 1000> handImu[2];
  Ring<ImageRecord, 100> images;
  Ring<HandPoseRecord, 1000> handPose;
  cv::Mat canvas;  // the writer's 960 x 1280 image, upper half black
  uint64_t imageErrors = 0;
};

DataSetHelper::DataSetHelper() = default;

DataSetHelper::~DataSetHelper() { Stop(); }

uint64_t DataSetHelper::Dropped() const {
  if (!rings_) return 0;
  const Rings& r = *rings_;
  return r.headPose.Dropped() + r.headImu.Dropped() + r.handImu[0].Dropped() +
         r.handImu[1].Dropped() + r.images.Dropped() + r.handPose.Dropped();
}

bool DataSetHelper::Start() {
  if (recording_.load()) return true;
  if (writer_.joinable()) {  // the earlier recording ended by itself
    writer_.join();
    CloseFiles();
  }
  if (!rings_) rings_ = std::make_unique<Rings>();
  Rings& r = *rings_;
  for (auto* ring : {&r.handImu[0], &r.handImu[1]}) {
    ring->Skip();
    ring->ResetDropped();
  }
  r.headPose.Skip(), r.headPose.ResetDropped();
  r.headImu.Skip(), r.headImu.ResetDropped();
  r.images.Skip(), r.images.ResetDropped();
  r.handPose.Skip(), r.handPose.ResetDropped();

  const std::string base = CurrentDirectory() + "/offline_data";
  if (!MakeDir(base)) {
    LogPrintf("%s error:create offline data dir failed\n", kTag);
    return false;
  }
  // A folder per start time; a second start within the same millisecond takes the next one.
  int64_t start = NowMilliseconds();
  for (;; ++start) {
    folder_ = base + "/" + std::to_string(start);
    if (::mkdir(folder_.c_str(), 0755) == 0) break;
    if (errno != EEXIST) {
      LogPrintf("%s error:create offline data dir failed\n", kTag);
      return false;
    }
  }
  head_path_ = folder_ + "/head_6dof.txt";
  image_list_path_ = folder_ + "/images.txt";
  image_dir_ = folder_ + "/images";
  if (!MakeDir(image_dir_)) LogPrintf("%s error:create offline image dir failed\n", kTag);
  static const char* const kImuDirErrors[3] = {"%s error:create offline imu0 dir failed\n",
                                               "%s error:create offline imu1 dir failed\n",
                                               "%s error:create offline imu2 dir failed\n"};
  for (int i = 0; i < 3; ++i) {
    const std::string dir = folder_ + "/imu" + std::to_string(i);
    if (!MakeDir(dir)) LogPrintf(kImuDirErrors[i], kTag);
    imu_paths_[i] = dir + "/imu_data.txt";
  }
  controller_path_ = folder_ + "/controller_data.txt";

  auto open = [](const std::string& path, const char* error) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) LogPrintf(error, kTag);
    return f;
  };
  head_file_ = open(head_path_, "%s error:open offline head data file failed\n");
  image_list_file_ = open(image_list_path_, "%s error:open offline image info file failed\n");
  imu_files_[0] = open(imu_paths_[0], "%s error:open offline imu0 file failed\n");
  imu_files_[1] = open(imu_paths_[1], "%s error:open offline imu1 file failed\n");
  imu_files_[2] = open(imu_paths_[2], "%s error:open offline imu2 file failed\n");
  controller_file_ = open(controller_path_, "%s error:open offline controller file failed\n");

  deadline_ms_ = NowMilliseconds() + kMaxRecordingMs;
  recording_.store(true, std::memory_order_release);
  writer_ = std::thread([this] { WriterThread(); });
  return true;
}

void DataSetHelper::Stop() {
  recording_.store(false, std::memory_order_release);
  if (writer_.joinable()) writer_.join();
  if (rings_) {
    Drain();  // what the producers queued since the writer's last pass
    if (const uint64_t dropped = Dropped())
      LogPrintf("%s warn:%llu records dropped: the writer fell behind\n", kTag,
                static_cast<unsigned long long>(dropped));
  }
  CloseFiles();
}

void DataSetHelper::CloseFiles() {
  for (FILE** f : {&head_file_, &image_list_file_, &imu_files_[0], &imu_files_[1], &imu_files_[2],
                   &controller_file_}) {
    if (*f) std::fclose(*f);
    *f = nullptr;
  }
}

void DataSetHelper::WriterThread() {
  while (recording_.load(std::memory_order_acquire)) {
    if (NowMilliseconds() > deadline_ms_) {
      Drain();
      LogPrintf("%s info:save offline data end\n", kTag);
      recording_.store(false, std::memory_order_release);
      return;
    }
    Drain();
    SleepMilliseconds(1);
  }
}

bool DataSetHelper::Drain() {
  Rings& r = *rings_;
  char line[256];
  bool any = false;
  auto put = [&](FILE* f, int n) {
    if (f && n > 0) std::fwrite(line, 1, size_t(std::min<int>(n, sizeof line - 1)), f);
    any = true;
  };
  while (const HeadPoseRecord* p = r.headPose.Peek()) {
    put(head_file_,
        std::snprintf(line, sizeof line, "%" PRIu64 ",1.0,%f,%f,%f,%f,%f,%f,%f\n", p->time,
                      p->position[0], p->position[1], p->position[2], p->quaternion[0],
                      p->quaternion[1], p->quaternion[2], p->quaternion[3]));
    r.headPose.Pop();
  }
  while (const HeadImuRecord* p = r.headImu.Peek()) {
    put(imu_files_[0], std::snprintf(line, sizeof line, "%" PRIu64 ",%f,%f,%f,%f,%f,%f\n", p->time,
                                     p->angularRate[0], p->angularRate[1], p->angularRate[2],
                                     p->acceleration[0], p->acceleration[1], p->acceleration[2]));
    r.headImu.Pop();
  }
  for (int h = 0; h < 2; ++h) {
    while (const HandImuRecord* p = r.handImu[h].Peek()) {
      put(imu_files_[1 + h],
          std::snprintf(line, sizeof line, "%" PRIu64 ",%d,%d,%d,%d,%d,%d\n", p->time,
                        p->gyroscope[0], p->gyroscope[1], p->gyroscope[2], p->accelerometer[0],
                        p->accelerometer[1], p->accelerometer[2]));
      r.handImu[h].Pop();
    }
  }
  while (const ImageRecord* p = r.images.Peek()) {
    put(image_list_file_, std::snprintf(line, sizeof line, "%" PRIu64 "\n", p->time));
    if (r.canvas.empty()) r.canvas = cv::Mat::zeros(2 * kImageHeight, kImageWidth, CV_8UC1);
    std::memcpy(r.canvas.ptr(kImageHeight), p->pixels, sizeof p->pixels);
    try {
      cv::imwrite(image_dir_ + "/" + std::to_string(p->time) + ".jpg", r.canvas);
    } catch (const std::exception&) {
      ++r.imageErrors;  // a failed encoding or write is not reported
    }
    r.images.Pop();
  }
  while (const HandPoseRecord* p = r.handPose.Peek()) {
    put(controller_file_,
        std::snprintf(line, sizeof line, "%" PRIu64 ",%d,%f,%f,%f,%f,%f,%f,%f\n", p->time, p->hand,
                      p->position[0], p->position[1], p->position[2], p->quaternion[0],
                      p->quaternion[1], p->quaternion[2], p->quaternion[3]));
    r.handPose.Pop();
  }
  return any;
}

void DataSetHelper::AddHeadPose(const float position[3], const float quaternion[4], uint64_t time) {
  if (!Recording()) return;
  HeadPoseRecord* s = rings_->headPose.Claim();
  if (!s) return;
  std::memcpy(s->position, position, sizeof s->position);
  std::memcpy(s->quaternion, quaternion, sizeof s->quaternion);
  s->time = time;
  rings_->headPose.Publish();
}

void DataSetHelper::AddHeadImu(const float acceleration[3], const float angularRate[3],
                               uint64_t time) {
  if (!Recording()) return;
  HeadImuRecord* s = rings_->headImu.Claim();
  if (!s) return;
  s->kind = 0;
  std::memcpy(s->acceleration, acceleration, sizeof s->acceleration);
  std::memcpy(s->angularRate, angularRate, sizeof s->angularRate);
  s->time = time;
  rings_->headImu.Publish();
}

void DataSetHelper::AddHandImu(int hand, const int16_t accelerometer[3], const int16_t gyroscope[3],
                               uint64_t time) {
  if (!Recording() || (hand != 1 && hand != 2)) return;
  auto& ring = rings_->handImu[hand - 1];
  HandImuRecord* s = ring.Claim();
  if (!s) return;
  s->kind = uint32_t(hand);
  std::memcpy(s->accelerometer, accelerometer, sizeof s->accelerometer);
  std::memcpy(s->gyroscope, gyroscope, sizeof s->gyroscope);
  s->time = time;
  ring.Publish();
}

void DataSetHelper::AddImage(uint64_t time, int32_t frameNumber, const uint8_t* pixels,
                             uint32_t width, uint32_t height) {
  if (!Recording()) return;
  if (pixels == nullptr || width != kImageWidth || height != kImageHeight) return;
  ImageRecord* s = rings_->images.Claim();
  if (!s) return;
  s->time = time;
  s->frameNumber = frameNumber;
  std::memcpy(s->pixels, pixels, sizeof s->pixels);
  rings_->images.Publish();
}

void DataSetHelper::AddHandPose(int32_t hand, const float position[3], const float quaternion[4],
                                uint64_t time) {
  if (!Recording()) return;
  HandPoseRecord* s = rings_->handPose.Claim();
  if (!s) return;
  s->hand = hand;
  std::memcpy(s->position, position, sizeof s->position);
  std::memcpy(s->quaternion, quaternion, sizeof s->quaternion);
  s->time = time;
  rings_->handPose.Publish();
}

}  // namespace tamo
