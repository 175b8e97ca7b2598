// Visibility of the runtime library's exports (everything else is hidden).
#pragma once

#define LL_EXPORT __attribute__((visibility("default")))
