// Logging and host time for the radio-receiver files: the service logger and utilities.
#pragma once

#include "service_common/async_logger.h"
#include "service_common/service_utils.h"
