// The loader stub's flash commands from the host's side: a sector erase,
// programming from a buffer in RAM that the stub's ordinary transfer fills
// first (with its frames, CRCs and resends), and a blank check. A command
// whose answer does not come whole is sent again: erasing or programming
// the same bytes twice leaves the flash as once.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "address_map.h"
#include "monitor_line.h"
#include "stub_transfer.h"

namespace montool {

class StubFlash {
public:
    // The buffer's size in RAM beside the stub.
    static constexpr uint32_t BUFFER_BYTES = 4096;

    StubFlash(MonitorLine &line, StubTransfer &stub, uint32_t buffer) : line_(line), stub_(stub), buffer_(buffer) {}

    // Starts the stub, with its decoder if `to_program` packs well enough.
    void begin(std::span<const uint8_t> to_program) { stub_.begin(to_program); }
    // Throw a Failure naming the address where the flash failed.
    void erase(const chip::Sector &sector);
    // Into erased flash: a whole number of half-words at an even address.
    void program(uint32_t address, std::span<const uint8_t> bytes);
    bool blank(uint32_t address, uint32_t length);

private:
    // The result word of a flash command, sent again until it comes.
    uint32_t command(const std::string &frame, uint64_t longest_us, const char *what, uint32_t address);

    MonitorLine &line_;
    StubTransfer &stub_;
    uint32_t buffer_;
};

}  // namespace montool
