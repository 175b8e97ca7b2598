// Small utilities shared by the tracking service and its client library: host time, sleeps,
// checksum, folders, text conversion and device time arithmetic.
#pragma once

#include <cstdint>
#include <string>

namespace tamo {

// Host time: CLOCK_MONOTONIC (through the injectable clock), the same counter in every process.
int64_t NowMilliseconds();
int64_t NowNanoseconds();

void SleepMilliseconds(int64_t ms);
// Blocks until the monotonic clock has passed now + us, sleeping in steps until it has.
void SleepMicroseconds(int64_t us);

// XOR of the first `length` bytes (length at least 1).
uint8_t XorChecksum(const uint8_t* data, uint16_t length);

// True when the path opens as a file for reading (a folder does not count).
bool FileExists(const std::string& path);
// The process's current directory without a trailing separator.
std::string CurrentDirectory();
// False for a null path; true when the path already opens as a readable file; otherwise whether
// creating the folder succeeded (an existing folder gives false).
bool CreateDirectoryIfMissing(const char* path);

std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const std::string& text);

// base + the low 33 bits of value.
uint64_t AddTimeCode33(uint64_t base, uint64_t value);

}  // namespace tamo
