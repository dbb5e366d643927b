// Packing a frame's data for the loader stub, whose decoder inflates raw
// deflate streams: zlib at its highest level, since the host has time to
// spare and every byte saved is line time. Each frame may refer back into
// the bytes the same transfer sent before it, which the stub has written by
// then, so short frames pack nearly as well as one long stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace montool {

// The frame's data as the stub takes them (how far back they may reach, and
// the stream), or nothing when that would not be shorter (random data, or
// too little to gain): such a frame goes raw. `before`: what the transfer
// sent just before the data, at the addresses below them.
std::optional<std::vector<uint8_t>> pack_frame(std::span<const uint8_t> data, std::span<const uint8_t> before = {});

// Whether packing `data` saves more line time than sending the stub's
// decoder (`decoder_bytes` of image) costs.
bool worth_packing(std::span<const uint8_t> data, size_t decoder_bytes);

}  // namespace montool
