// Log macros of the device modules (HID, audio, cameras, calibration) over the runtime log.
#pragma once

#include <cstdio>

// Until the runtime log writer is linked in, lines go to standard error.
#define OL_LOG_LINE(level, fmt, ...) \
  std::fprintf(stderr, "%s[%s L.%d]" fmt "\n", level, __func__, __LINE__, ##__VA_ARGS__)
#define OL_LOG_ERROR(fmt, ...) OL_LOG_LINE("[ERROR]", fmt, ##__VA_ARGS__)
#define OL_LOG_INFO(fmt, ...) OL_LOG_LINE("[INFO]", fmt, ##__VA_ARGS__)
