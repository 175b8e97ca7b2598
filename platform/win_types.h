// Small stand-ins for the Windows parameter types that the exported signatures keep.
#pragma once

#include <cstdint>

typedef void* HINSTANCE;
typedef void* HANDLE;
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
