// The MCU's firmware programmer: its USB DFU loader (7C3A:A014) takes an image in download
// blocks; its command port (7C3A:9FED) restarts it into the loader or out of it and reports its
// version. Also the wait for the MCU to come back after a restart.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvelhmd_export.h"
#include "serial/orvelhmd_Serialprog.h"
#include "upgrade/update_phase.h"
#include "upgrade/usb_control.h"

// Progress callback of the programmers: bytes of the block just written, and the writer's name.
typedef void (*FWProgressCallback)(int bytes, std::wstring who);

// One programmer lives for one entry-point call on the update thread; it opens and closes the
// DFU interface and the command port itself.
class LL_EXPORT Programmer : public SerialProgrammer {
 public:
  // Largest image the loader takes: every block number stays within 16 bits even at the
  // smallest block size (192 bytes, blocks numbered from 2).
  static constexpr int64_t kMaxImageBytes = int64_t(0xFFFF - 2) * 192;
  static constexpr int kPathChars = 260;

  Programmer();
  ~Programmer() override;

  // Finds the DFU interface; `path` receives its device node.
  bool getDevicePath_byID(std::wstring& path, int& length);
  // Opens the interface found at `path`; false with the failure logged under "OpenDevice".
  bool OpenDevice(const std::wstring& path);
  void CloseDevice() { deviceHandle.reset(); }

  int _UsbControl(uint8_t bRequest, uint8_t bmRequestType, uint16_t wValue, uint8_t* buffer,
                  uint16_t wLength);
  int DFU_GetStatus(int* pollTimeout = nullptr);
  bool DFU_WaitIdle();
  bool DFU_DnloadBlock(const uint8_t* data, uint16_t length, uint16_t block);
  int WriteFWData(const uint8_t* data, int total);
  int McuDFUUploader(const std::wstring& path);
  int GetFWDataSize(const std::wstring& path);

  std::unique_ptr<orvel::platform::SerialPort> WaitAndOpenTargetCOMPort(const std::wstring& vid,
                                                                        const std::wstring& pid);
  std::unique_ptr<orvel::platform::SerialPort> OpenCOMPort(const std::wstring& name);
  bool RebootLoader();
  bool HMDSystemReset();
  std::wstring GetMcuVersion();

  std::unique_ptr<orvel::upgrade::UsbControl> deviceHandle;  // non-null: the interface is open
  FWProgressCallback progressCallback = nullptr;
  int comWaitRetries = 30;
  int comWaitIntervalSec = 5;
  // Phase lines of the write through this programmer.
  orvel::upgrade::UpdatePhaseLog phases{"MCU"};

 private:
  bool SendRestartCommand(const char* command, size_t length);

  std::vector<uint8_t> dnloadBuffer_;  // the block being downloaded
};

// Waits for the MCU's command port to come back after a restart; asks the user through the
// driver record to reconnect the cable when it takes longer than about a minute.
LL_EXPORT bool WaitMCURestart();

extern "C" {
// 1 when the DFU interface is present.
LL_EXPORT int olProgrammerDFU_Scan();
// Restarts the MCU into its loader unless it is there already; 1 when the interface is present.
LL_EXPORT int olProgrammerDFU_StartBoot();
// `path` must name an image directly inside "./hmd_firmwares/". Mode 0 writes it with byte
// progress and mode 1 without (1 success, 0 failure, each after the MCU came back); mode 2 is
// its size in bytes or -1; any other mode 0.
LL_EXPORT int olProgrammerDFU_forThread(const wchar_t* path, int mode);
}

// Installed MCU version in the low 32 bits, `target` read as a decimal in the high 32 bits;
// 0x800000007FFFFFFF when either is not a number. A number outside the int range throws
// std::out_of_range to the caller.
LL_EXPORT int64_t olProgrammerMCU_Ver(std::wstring target);
