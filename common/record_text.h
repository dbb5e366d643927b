// What Intel HEX and S-record files share: one record a line, and data
// records that follow on from each other joined into segments.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "program_file.h"

namespace common {

// Numbered lines without their line ends and trailing blanks; blank lines
// are passed over.
struct RecordLine {
    size_t number;
    std::string_view text;
};
std::vector<RecordLine> record_lines(std::string_view text);

[[noreturn]] void fail_at_line(size_t line, const std::string &what);

// A record's bytes after its type: pairs of digits, a count first and a
// checksum last. `overhead` is what the count does not cover.
std::vector<uint8_t> decode_record(std::string_view digits, size_t line, size_t count_overhead);
// "checksum 0xf1 should be 0xf2" when the sum's low byte is not `expected`.
void check_sum(std::span<const uint8_t> record, uint8_t expected, size_t line);

uint32_t big_endian(std::span<const uint8_t> bytes);
void append_big_endian(std::vector<uint8_t> &bytes, uint32_t value, int count);

// Data records in the file's order, joined in address order into
// segments; overlapping ones are refused naming both lines.
class DataRecords {
public:
    void add(uint64_t address, std::span<const uint8_t> data, size_t line);
    bool empty() const { return records_.empty(); }
    // The joined segments, checked first as `check` asks.
    std::vector<Segment> join(const SegmentCheck &check);

private:
    struct Record {
        uint64_t address;
        size_t line;
        size_t data_at;  // in the pool
        size_t length;
        uint64_t end() const { return address + length; }
    };
    std::vector<uint8_t> pool_;
    std::vector<Record> records_;
};

}  // namespace common
