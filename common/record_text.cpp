/*
 * Splits record text into numbered lines, decodes and checks single records, and collects their
 * data into segments. A format reader takes the lines from record_lines, passes each through
 * decode_record and check_sum, and hands data to DataRecords::add. Once the input is done, join
 * sorts what was collected and merges it. The line number travels along with the data, so that an
 * overlap found only at the end can still be placed.
 */
#include "record_text.h"

#include <algorithm>

#include "hex_text.h"

namespace common {

std::vector<RecordLine> record_lines(std::string_view text) {
    std::vector<RecordLine> lines;
    size_t number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a final line feed, end is npos and end + 1 would wrap to 0, removing nothing and
        // looping for ever.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Counted before blank lines are dropped, so the numbers match the file.
        ++number;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        if (!line.empty()) lines.push_back({number, line});
    }
    return lines;
}

void fail_at_line(size_t line, const std::string &what) {
    throw FileError("line " + std::to_string(line) + ": " + what);
}

std::vector<uint8_t> decode_record(std::string_view digits, size_t line, size_t count_overhead) {
    if (digits.size() % 2 != 0) {
        fail_at_line(line, "odd number of hex digits");
    }
    for (size_t at = 0; at < digits.size(); at += 2) {
        if (hex_digit(digits[at]) < 0 || hex_digit(digits[at + 1]) < 0) {
            fail_at_line(line, "'" + std::string(digits.substr(at, 2)) + "' is not a hex byte");
        }
    }
    std::vector<uint8_t> record = *decode_hex_bytes(digits);
    // With an overhead of 5, a count of 0x10 asks for 5 + 16 = 21 bytes. An empty record has no
    // count to read and fails the size test below.
    const size_t asked = record.empty() ? count_overhead : count_overhead + record[0];
    if (record.size() < count_overhead || record.size() != asked) {
        fail_at_line(line, "record of " + std::to_string(record.size()) + " bytes where its count asks for " +
                               std::to_string(asked));
    }
    return record;
}

void check_sum(std::span<const uint8_t> record, uint8_t expected, size_t line) {
    unsigned sum = 0;
    for (uint8_t byte : record) sum += byte;
    if (sum % 256 != expected) {
        // Takes the other bytes' sum away from the expected one. For 01 02 F0 and expected 0 the
        // sum is F3, and F0 - F3 is FD modulo 256; 01 + 02 + FD ends in 00.
        const auto wanted = static_cast<uint8_t>(record.back() - sum + expected);
        fail_at_line(line, "checksum 0x" + hex_digits(record.back(), 2) + " should be 0x" +
                               hex_digits(wanted, 2));
    }
}

uint32_t big_endian(std::span<const uint8_t> bytes) {
    uint32_t value = 0;
    for (uint8_t byte : bytes) value = value << 8 | byte;
    return value;
}

void append_big_endian(std::vector<uint8_t> &bytes, uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void DataRecords::add(uint64_t address, std::span<const uint8_t> data, size_t line) {
    // The end may equal 2^32: one byte at 0xFFFFFFFF passes, two do not.
    if (address + data.size() > uint64_t{1} << 32) {
        fail_at_line(line, "data past the end of the 32-bit address space");
    }
    // Keeps an offset, not a pointer, since the pool may move as it grows. It must be taken before
    // the insert, while the pool's size is still where this data starts.
    records_.push_back({address, line, pool_.size(), data.size()});
    pool_.insert(pool_.end(), data.begin(), data.end());
}

// Records in address order, each run of adjacent ones as one segment.
std::vector<Segment> DataRecords::join(const SegmentCheck &check) {
    std::stable_sort(records_.begin(), records_.end(),
                     [](const Record &a, const Record &b) { return a.address < b.address; });
    std::vector<Segment> segments;
    std::vector<size_t> first_lines;
    const Record *previous = nullptr;
    for (const auto &record : records_) {
        // An empty record would otherwise open a segment without bytes.
        if (record.length == 0) continue;
        // The records before this one are sorted and apart, so previous has the highest end and
        // one comparison is enough.
        if (previous && record.address < previous->end()) {
            // Address order need not be file order; the error is reported at the later line and
            // names the earlier.
            const auto [first, second] = std::minmax(previous->line, record.line);
            fail_at_line(second, "data at " + address_range(record.address, record.end()) + " overlaps line " +
                                     std::to_string(first));
        }
        // After 16 bytes at 0x100, a record at 0x110 extends the segment and one at 0x111 opens
        // another.
        if (!previous || record.address != previous->end()) {
            segments.push_back({static_cast<uint32_t>(record.address), {}});
            first_lines.push_back(record.line);
        }
        auto data = std::span(pool_).subspan(record.data_at, record.length);
        segments.back().bytes.insert(segments.back().bytes.end(), data.begin(), data.end());
        previous = &record;
    }
    if (check) {
        std::vector<SegmentView> pieces;
        for (size_t i = 0; i < segments.size(); ++i) {
            pieces.push_back({"data from line " + std::to_string(first_lines[i]), segments[i].address,
                              segments[i].bytes});
        }
        check(pieces);
    }
    return segments;
}

}  // namespace common
