// Memories an image may be placed in, and the checks that every segment of
// an image lies inside one of them and overlaps no other. The checks run
// on views into the file, before any byte of it is copied.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace common {

struct Memory {
    std::string_view name;
    uint32_t base;
    uint32_t size;
    bool contains(uint64_t begin, uint64_t end) const { return begin >= base && end <= uint64_t{base} + size; }
};

// A segment as the file describes it: what to call it in a message
// ("segment 1", "data from line 2"), where it goes, its bytes, and the
// zeros that follow them in memory (an ELF segment's .bss).
struct SegmentView {
    std::string what;
    uint64_t address;
    std::span<const uint8_t> bytes;
    uint64_t zeros = 0;
    uint64_t size() const { return bytes.size() + zeros; }
    uint64_t end() const { return address + size(); }
};

// Throws FileError for the first segment outside every memory (or past the
// 32-bit address space). Segments of no bytes are not checked.
void check_inside(std::span<const SegmentView> segments, std::span<const Memory> memories);
// Throws FileError for a segment past the 32-bit address space, or for
// two that overlap, naming the later one in the file first.
void check_apart(std::span<const SegmentView> segments);
// Both, as a loader checks an image against the memories it may fill.
void check_segments(std::span<const SegmentView> segments, std::span<const Memory> memories);

// "0x1fff1000-0x1fff10ff", the range [begin, end) as a message gives it;
// never past 0xffffffff.
std::string address_range(uint64_t begin, uint64_t end);

}  // namespace common
