// The entry points the codec and display programmers share: a run through the programmer and
// the manifest's image handed to it. Apart from the text session so that the session's readers
// build without the update library.
#include "orvelhmd_log.h"
#include "platform/utf.h"
#include "upgrade/mcu_text_session.h"
#include "upgrade/orvelhmd_calc_per.h"
#include "upgrade/orvelhmd_fwdl.h"

namespace orvel::upgrade {

int RunTextProgrammer(McuTextProgrammer& programmer, const char* path, int mode) {
  if (!path) return mode == 2 ? -1 : 0;
  const std::wstring wide = platform::Utf8ToWide(path);
  if (mode == 0) {
    programmer.progressCallback = ByteProgressVolume2Progress;
    return programmer.Upload(wide);
  }
  if (mode == 2) return ImageFileSize(wide);
  return 0;
}

int ProgramManifestImage(const char* headKey, const char* verKey, const char* footKey,
                         int (*forThread)(const char* path, int mode), const char* function,
                         const char* label) {
  const std::wstring path = MakeFirmwareFileName(headKey, verKey, footKey);
  if (forThread(platform::WideToUtf8(path).c_str(), 0) > 0) return 1;
  OL_LOG_AS("[ERROR]", function, "%s Programmer FAILED", label);
  return 0;
}

}  // namespace orvel::upgrade
