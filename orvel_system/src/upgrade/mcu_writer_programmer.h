// Base of the programmers that talk to one of the MCU's writer firmwares (the FPGA writer and the
// USB-multiplexer writer) in CRC-sealed packets, and the probe that asks whether a writer runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvelhmd_export.h"
#include "serial/orvelhmd_Serialprog.h"
#include "upgrade/orvelhmd_Prog.h"
#include "upgrade/update_phase.h"

// One object lives for one call on the calling thread; each operation that opens the MCU port
// (7C3A:9FED) closes it again.
class LL_EXPORT McuWriterProgrammer : public SerialProgrammer {
 public:
  // `payload`: the largest data block of a packet; `part` names the part in the phase lines.
  McuWriterProgrammer(int32_t payload, std::string part)
      : SerialProgrammer(payload), phases(std::move(part)) {}

  // Seals one writer packet (see BuildWriterPacket) and sends it; true when it was acknowledged.
  bool SendWriterPacket(uint16_t sequence, uint8_t type, uint32_t address,
                        const uint8_t* data = nullptr, size_t n = 0);

  FWProgressCallback progressCallback = nullptr;
  orvel::upgrade::UpdatePhaseLog phases;
};

namespace orvel::upgrade {
// Exchanges `packet` framed with the writer on the command port the caller holds, else on a port
// opened for the exchange; true with the 2-byte reply when the writer answered.
bool ProbeWriter(SerialProgrammer& programmer, const std::vector<uint8_t>& packet, uint16_t* value);
// A writer's scan entry: 1 when the writer answers the command `query` with a non-zero value; 0
// for zero, silence or no port, "Error:Ver" logged under `function` when it did not answer.
int ScanWriter(int32_t payload, uint8_t query, const char* function);
}  // namespace orvel::upgrade
