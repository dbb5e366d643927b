// The host's side of the loader stub's frames (layout in
// stub/stub_protocol.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "stub_protocol.h"

namespace montool {

uint32_t crc32_of(std::span<const uint8_t> bytes);
std::string frame_header(uint8_t type, uint32_t address, uint16_t length);
std::string write_frame(uint32_t address, std::span<const uint8_t> data);
// A frame whose data go packed: `length` bytes at `address`, as `packed`.
std::string packed_frame(uint32_t address, uint32_t length, std::span<const uint8_t> packed);
// Asks the stub to move the line to the rate of baud rate reload `reload`.
std::string rate_frame(uint32_t reload);
// A frame that costs the stub nothing and is answered at once: ACK and the
// CRC of no bytes (zero).
std::string probe_frame();
std::string probe_answer();
// ACK or NAK and the address of the frame it answers.
std::string frame_answer(uint8_t code, uint32_t address);
// The stub's image as the bootstrap takes it, last byte first, and behind it
// the check word, which the bootstrap puts in front of the image.
std::string boot_frame(std::span<const uint8_t> image);
// Hands the stub a piece written at `address`.
std::string piece_frame(uint32_t address);
// The frame that ends the stub; reaching the monitor instead, it does no harm.
std::string end_frame();
uint32_t little_endian_word(std::string_view bytes);

}  // namespace montool
