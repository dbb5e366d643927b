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
// The frame that ends the stub; reaching the monitor instead, it does no harm.
std::string end_frame();
uint32_t little_endian_word(std::string_view bytes);

}  // namespace montool
