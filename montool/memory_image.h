// What a program file holds: runs of bytes at addresses, and perhaps an
// entry point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace montool {

struct Segment {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
    uint64_t end() const { return uint64_t{address} + bytes.size(); }
};

struct MemoryImage {
    std::vector<Segment> segments;
    std::optional<uint32_t> entry;

    // Sorted by address, touching runs joined; throws on an overlap.
    void normalise(const std::string &source);
    size_t total_bytes() const;
};

}  // namespace montool
