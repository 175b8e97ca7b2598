// The eight worker threads of a run, in start order. Each runs until runState reads 10.
#pragma once

#include "protocol/bus_records.h"

namespace orvel::server {

using WorkerEntry = void (*)(sShmOpenVRDriver* record);

struct WorkerThread {
  const char* name;
  WorkerEntry entry;
};

void IMUComputeThread(sShmOpenVRDriver* record);
void StereoCameraComputeThread(sShmOpenVRDriver* record);
void RGBCameraComputeThread(sShmOpenVRDriver* record);
void VRSystemThread(sShmOpenVRDriver* record);
void VSLAMComputeThread(sShmOpenVRDriver* record);
void VRKeepaliveThread(sShmOpenVRDriver* record);
void ChaperoneInitThread(sShmOpenVRDriver* record);
void HeadDataSubmitThread(sShmOpenVRDriver* record);

// The threads in the order a run starts (and joins) them.
inline constexpr WorkerThread kWorkerThreads[] = {
    {"IMUComputeThread", IMUComputeThread},
    {"StereoCameraComputeThread", StereoCameraComputeThread},
    {"RGBCameraComputeThread", RGBCameraComputeThread},
    {"VRSystemThread", VRSystemThread},
    {"VSLAMComputeThread", VSLAMComputeThread},
    {"VRKeepaliveThread", VRKeepaliveThread},
    {"ChaperoneInitThread", ChaperoneInitThread},
    {"HeadDataSubmitThread", HeadDataSubmitThread},
};

}  // namespace orvel::server
