// Packing a frame's data for the loader stub, whose decoder takes LZ4
// blocks: liblz4's high-compression mode, since the host has time to spare
// and every byte saved is line time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace montool {

// The data as one LZ4 block, or nothing when that would not be shorter
// (random data, or too little to gain): such a frame goes raw.
std::optional<std::vector<uint8_t>> pack_frame(std::span<const uint8_t> data);

}  // namespace montool
