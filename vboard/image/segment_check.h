// Memories an image may be placed in, and the check that every segment of
// an image lies inside one of them and overlaps no other. The check runs
// on views into the file, before any byte of it is copied.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vboard {

struct Memory {
    std::string_view name;
    uint32_t base;
    uint32_t size;
    bool contains(uint64_t begin, uint64_t end) const { return begin >= base && end <= uint64_t{base} + size; }
};

// The chip's flash and SRAM and the whole external RAM window: where any
// image may go before a board decides how much external RAM it maps.
std::span<const Memory> board_memories();

// A segment as the file describes it: what to call it in a
// message ("segment 1"), where it goes, and its bytes inside the file.
struct SegmentView {
    std::string what;
    uint64_t address;
    std::span<const uint8_t> bytes;
    uint64_t end() const { return address + bytes.size(); }
};

// Throws ImageError for the first segment outside every memory, or for two
// that overlap. Segments of no bytes are not checked.
void check_segments(std::span<const SegmentView> segments, std::span<const Memory> memories);

// "0x1fff1000-0x1fff10ff", the range [begin, end) as a message gives it.
std::string address_range(uint64_t begin, uint64_t end);

}  // namespace vboard
