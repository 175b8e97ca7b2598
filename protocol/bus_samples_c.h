/* The two data-bus records that hosts of the runtime library receive by value: the latest
 * headset sensor sample and the installed firmware versions. Plain C, so that the public C
 * headers can use them; the offsets are pinned in protocol/bus_records.h. */
#ifndef ORVEL_PROTOCOL_BUS_SAMPLES_C_H
#define ORVEL_PROTOCOL_BUS_SAMPLES_C_H

#include <stdint.h>

#pragma pack(push, 1)
/* Region 3: the latest headset sensor sample. Several fields are unaligned: copy it whole. */
typedef struct sShmHIDPackData {
  uint8_t worn;
  float gyro[3];  /* degrees per second */
  float accel[3]; /* g */
  uint8_t volumeUpButton;
  uint8_t volumeDownButton;
  uint8_t passthroughButton;
  uint32_t thermalStatus;
  uint32_t sampleTime; /* units of 25 us */
  float temperature[3];
  float imuTemperature;
} sShmHIDPackData;
#pragma pack(pop)

/* Installed firmware versions, one per part, in manifest key order. */
typedef struct sShmVersionBlock {
  int32_t mcuVersion;                /* "MCU_VER" */
  int32_t rgbCameraVersion;          /* "RGB_VER" */
  int32_t stereoCameraVersion;       /* "STE_VER" */
  int32_t fpgaB1Version;             /* "FPGA_B1_VER" */
  int32_t fpgaB2Version;             /* "FPGA_B2_VER" */
  int32_t displayControllerVersion;  /* "DisplayController_VER" */
  int32_t codecVersionFore;          /* "CODEC_VER_FORE" */
  int32_t codecVersionBack;          /* "CODEC_VER_BACK" */
  int32_t usbMuxVersion;             /* "USBMUX_VER" */
  int32_t rfVersion[3];              /* "RF_VER" */
  int32_t leftControllerVersion[3];  /* "LCT_VER" */
  int32_t rightControllerVersion[3]; /* "RCT_VER" */
} sShmVersionBlock;

#endif
