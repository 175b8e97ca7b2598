// The C API of the headset runtime library, all of it (a public C header).
#pragma once

#include "camera/calib_api.h"
#include "camera/camera_api.h"
#include "controller/zc_controller_exports.h"
#include "device_api.h"
#include "orvelhmd_6dof/vslam_api.h"
#include "serial/orvelhmd_serial_api_c.h"
#include "shm_accessor_api_c.h"
#include "unity/unity_plugin.h"
