// Host accessors of the data bus: the process-wide bus object and single-field getters and
// setters of its records, for the server (which creates the bus) and for other hosts.
//
// Every accessor works on the bus object of this process; without it (or without the region it
// needs) it does nothing and returns the neutral value stated next to it. The accessors take no
// lock; hosts do not call them while another thread opens or closes the bus.
#pragma once

#include <cstdint>
#include <string>

#include "orvelhmd_export.h"
#include "protocol/bus_records.h"
#include "shared_hmd_data_bus.h"
#include "shm_accessor_api_c.h"

// Wide text to UTF-8 including its terminator: the result ends with one NUL that its length
// counts.
LL_EXPORT std::string olWtrting2String(std::wstring text);
