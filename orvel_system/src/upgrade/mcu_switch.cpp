// MCU firmware switching: loader entry from any program, the MCU update, and the FPGA and
// multiplexer updates through the writer firmwares.
#include "upgrade/mcu_switch.h"

#include <string>
#include <utility>

#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "platform/utf.h"
#include "upgrade/fw_hex_image.h"
#include "upgrade/orvelhmd_FPGAprog.h"
#include "upgrade/orvelhmd_Prog.h"
#include "upgrade/orvelhmd_USBMUXprog.h"
#include "upgrade/orvelhmd_fwdl.h"
#include "upgrade/writer_wire.h"

using orvel::platform::GetClock;
using orvel::platform::WideToUtf8;
using orvel::upgrade::MakeFirmwareFileName;

namespace {

// Runs long update sequences in which the MCU is put into its loader, given a writer firmware,
// used to write another chip's flash, and then given its normal firmware again. The FPGA and the
// multiplexer updates share one path: check the images, enter the loader, write the writer, write
// the part, and finish through olProgrammerMCU. The first step that fails ends the sequence with
// 0. Progress is held in the device and not in this code, so the order of the calls and the pauses
// between them must be kept.
void Sleep(int64_t ms) { GetClock().SleepMs(ms); }

// The multiplexer image named by the three keys: loaded, in bounds and holding data.
bool UsbMuxImageUsable(const char* head, const char* ver, const char* foot, bool custom,
                       const char* part) {
  const std::wstring path = MakeFirmwareFileName(head, ver, foot);
  FWHexImage image;
  // The reason starts as the empty-path case and is replaced as the checks advance, so the log
  // line names the check that stopped the image.
  std::string why = "no image name";
  bool ok = false;
  if (!path.empty()) {
    why = "does not load";
    if (image.Load(path)) {
      // An empty optional and a count of 0 are different refusals: the first leaves the reason to
      // UsbMuxImageBytes through `why`, the second gets its text on the next line.
      std::optional<uint32_t> bytes = orvel::upgrade::UsbMuxImageBytes(image, custom, &why);
      if (bytes && *bytes == 0) why = "holds no data";
      ok = bytes && *bytes > 0;
    }
  }
  if (!ok) OL_LOG_AS("[ERROR]", "olProgrammerUSBMUX", "%s image refused: %s", part, why.c_str());
  return ok;
}

// The FPGA image of bank `fpga`: present, not empty and within its bank.
bool FpgaImageUsable(int fpga, const std::wstring& path) {
  const char* part = fpga == 1 ? "FPGA_B1" : "FPGA_B2";
  // Mode 2 only measures, so nothing is sent and the restart argument 0 has no effect. An empty
  // path gives -1 like a file that is unreadable or too large for its bank, while 0 means that the
  // file exists but is empty.
  int size = path.empty() ? -1 : olProgrammerFPGA_forThread(WideToUtf8(path).c_str(), fpga, 0, 2);
  if (size > 0) return true;
  OL_LOG_AS("[ERROR]", "olProgrammerFPGA", "%s image refused: %s", part,
            size == 0 ? "holds no data" : "missing or larger than its bank");
  return false;
}

// The writer firmware and the normal MCU image must both be there before the MCU leaves its
// firmware: without the one it cannot be written, without the other it cannot come back.
bool McuImagesPresent(const std::wstring& writer, const char* writerPart, const char* function) {
  const std::wstring mcu = MakeFirmwareFileName("MCU_HEAD", "MCU_VER", "MCU_FOOT");
  for (auto [path, part] : {std::pair{writer, writerPart}, std::pair{mcu, "MCU"}}) {
    // Mode 2 serves as a size query here. The writer is tested first, so when both images are
    // absent only the writer's line is logged.
    if (olProgrammerDFU_forThread(path.c_str(), 2) <= 0) {
      OL_LOG_AS("[ERROR]", function, "%s image refused: missing or empty", part);
      return false;
    }
  }
  return true;
}

}  // namespace

// Tries one entry per program the MCU may be running: the normal firmware, then the FPGA writer,
// then the multiplexer writer. The first success returns at once, and the pauses of 3 s and 2 s
// separate a failed attempt from the next one.
int EnterMcuLoader() {
  if (olProgrammerDFU_StartBoot() > 0) return 1;
  Sleep(3000);
  if (olProgrammerDFU_StartBootFPGA_ForWriter() > 0) return 1;
  Sleep(2000);
  if (olProgrammerDFU_StartBootUSBMUX_ForWriter() > 0) return 1;
  return 0;
}

int olProgrammerMCU(bool enterLoader, int mode) {
  if (enterLoader) {
    // The result is not used: the image write below decides between 1 and 0.
    EnterMcuLoader();
    Sleep(3000);
  }
  const std::wstring path = MakeFirmwareFileName("MCU_HEAD", "MCU_VER", "MCU_FOOT");
  if (olProgrammerDFU_forThread(path.c_str(), mode) > 0) return 1;
  OL_LOG_AS("[ERROR]", "olProgrammerMCU", "DFU Programmer FAILED");
  return 0;
}

// StartBootForWriter opens and closes the port itself, so a failed attempt leaves no port open for
// the multiplexer attempt that follows in EnterMcuLoader.
extern "C" int olProgrammerDFU_StartBootFPGA_ForWriter() {
  FPGAProgrammer programmer(256);
  return programmer.StartBootForWriter() ? 1 : 0;
}

extern "C" int olProgrammerDFU_StartBootUSBMUX_ForWriter() {
  USBMUXProgrammer programmer;
  return programmer.RebootBootloader() ? 1 : 0;
}

int olProgrammerFPGA(int fpga) {
  OL_LOG_AS("[INFO]", "olProgrammerFPGA", "ENTER olProgrammerFPGA()");
  // The bank and its image are settled before the MCU leaves its normal firmware, so a refusal
  // leaves the headset as it was.
  if (fpga != 1 && fpga != 2) {
    OL_LOG_AS("[ERROR]", "olProgrammerFPGA", "Unknown device number is specified");
    return 0;
  }
  const std::wstring image =
      fpga == 1 ? MakeFirmwareFileName("FPGA_B1_HEAD", "FPGA_B1_VER", "FPGA_B1_FOOT")
                : MakeFirmwareFileName("FPGA_B2_HEAD", "FPGA_B2_VER", "FPGA_B2_FOOT");
  const char* failure = fpga == 1 ? "FPGA B1 Programmer FAILED" : "FPGA B2 Programmer FAILED";
  const std::wstring writer =
      MakeFirmwareFileName("MCU_FPGA_HEAD", "MCU_FPGA_VER", "MCU_FPGA_FOOT");
  if (!FpgaImageUsable(fpga, image)) {
    OL_LOG_AS("[ERROR]", "olProgrammerFPGA", "%s", failure);
    return 0;
  }
  // McuImagesPresent logs its own refusal, so none is added here.
  if (!McuImagesPresent(writer, "MCU_FPGA", "olProgrammerFPGA")) return 0;
  if (olProgrammerDFU_StartBoot() <= 0) {
    OL_LOG_AS("[ERROR]", "olProgrammerFPGA", "Entering DFU mode failed");
    return 0;
  }
  Sleep(1000);
  if (olProgrammerDFU_forThread(writer.c_str(), 1) <= 0) {
    OL_LOG_AS("[ERROR]", "olProgrammerFPGA", "Writing MCU_FPGA failed");
    return 0;
  }
  // The writer firmware needs time to start before it is addressed. With the 1 s above, 10 s
  // inside FPGAUploader, 10 s below and 3 s in olProgrammerMCU, the fixed pauses of a successful
  // run add up to at least 54 s.
  Sleep(30'000);
  // The restart argument 1 makes the writer leave for the loader after the image, which is where
  // the normal firmware can be written.
  if (olProgrammerFPGA_forThread(WideToUtf8(image).c_str(), fpga, 1, 0) <= 0) {
    OL_LOG_AS("[ERROR]", "olProgrammerFPGA", "%s", failure);
    return 0;
  }
  Sleep(10'000);
  // Passing true repeats the loader entry before the write, and mode 1 writes without byte
  // progress.
  if (olProgrammerMCU(true, 1) > 0) {
    OL_LOG_AS("[INFO]", "olProgrammerFPGA", "EXIT olProgrammerFPGA() successfully");
    return 1;
  }
  OL_LOG_AS("[ERROR]", "olProgrammerFPGA", "Writing normal MCU FW failed");
  return 0;
}

// Follows the path of olProgrammerFPGA, with three writer operations in place of one. Each of them
// must succeed before the next starts, and a failure returns 0 at that point.
int olProgrammerUSBMUX() {
  const char* fn = "olProgrammerUSBMUX";
  OL_LOG_AS("[INFO]", fn, "ENTER olProgrammerUSBMUX()");
  // Both images are loaded and checked before anything is erased.
  if (!UsbMuxImageUsable("USBMUX_CUSTOM_HEAD", "USBMUX_CUSTOM_VER", "USBMUX_CUSTOM_FOOT", true,
                         "USBMUX_CUSTOM") ||
      !UsbMuxImageUsable("USBMUX_HEAD", "USBMUX_VER", "USBMUX_FOOT", false, "USBMUX"))
    return 0;
  const std::wstring writer =
      MakeFirmwareFileName("MCU_USBMUX_HEAD", "MCU_USBMUX_VER", "MCU_USBMUX_FOOT");
  if (!McuImagesPresent(writer, "MCU_USBMUX", fn)) return 0;
  if (olProgrammerDFU_StartBoot() <= 0) {
    OL_LOG_AS("[ERROR]", fn, "Entering DFU mode failed");
    return 0;
  }
  Sleep(1000);
  if (olProgrammerDFU_forThread(writer.c_str(), 1) <= 0) {
    OL_LOG_AS("[ERROR]", fn, "Writing MCU_USBMUX failed");
    return 0;
  }
  Sleep(30'000);
  OL_LOG_AS("[INFO]", fn, "USBMUX CHIPErase Programmer Start");
  // Mode 3 is the chip erase, which takes no image, so the path is a filler. It has to come before
  // both writes, because run later it would wipe what they had stored.
  if (olProgrammerUSBMUX_forThread(0, L"dummy", 0, 3) <= 0) {
    OL_LOG_AS("[ERROR]", fn, "USBMUX CHIPErase Programmer FAILED");
    return 0;
  }
  OL_LOG_AS("[INFO]", fn, "USBMUX CUSTOM Programmer Start");
  const std::wstring custom =
      MakeFirmwareFileName("USBMUX_CUSTOM_HEAD", "USBMUX_CUSTOM_VER", "USBMUX_CUSTOM_FOOT");
  // The first argument 1 selects the custom data; the main firmware below is written with 0.
  if (olProgrammerUSBMUX_forThread(1, custom.c_str(), 0, 0) <= 0) {
    OL_LOG_AS("[ERROR]", fn, "USBMUX CUSTOM Programmer FAILED");
    return 0;
  }
  OL_LOG_AS("[INFO]", fn, "USBMUX MAIN Programmer Start");
  const std::wstring main = MakeFirmwareFileName("USBMUX_HEAD", "USBMUX_VER", "USBMUX_FOOT");
  if (olProgrammerUSBMUX_forThread(0, main.c_str(), 0, 0) <= 0) {
    OL_LOG_AS("[ERROR]", fn, "USBMUX MAIN Programmer FAILED");
    return 0;
  }
  Sleep(10'000);
  if (olProgrammerMCU(true, 1) > 0) {
    OL_LOG_AS("[INFO]", fn, "EXIT olProgrammerUSBMUX() successfully");
    return 1;
  }
  OL_LOG_AS("[ERROR]", fn, "Writing normal MCU FW failed");
  return 0;
}
