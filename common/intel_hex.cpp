// Intel HEX: data records with 16-bit offsets from an extended linear (04)
// or segment (02) base, start addresses (05, 03), and the end-of-file
// record (01) that a complete file must have. As Intel's description of its
// hexadecimal object file format gives them: the offset of a byte from a
// segment base wraps round within the segment's 64 KiB, while from a
// linear base it goes on into the next 64 KiB; base records carry their
// value in their data and 0000 in their address field, and the end-of-file
// record carries no data.
#include <algorithm>

#include "hex_text.h"
#include "record_text.h"

namespace common {

namespace {

enum RecordType : uint8_t {
    DATA = 0,
    END_OF_FILE = 1,
    EXTENDED_SEGMENT_ADDRESS = 2,
    START_SEGMENT_ADDRESS = 3,
    EXTENDED_LINEAR_ADDRESS = 4,
    START_LINEAR_ADDRESS = 5,
};

// Byte count, address (2), type, checksum.
constexpr size_t RECORD_OVERHEAD = 5;
constexpr size_t BYTES_PER_RECORD = 16;

std::string type_name(uint8_t type) {
    return "0x" + hex_digits(type, 2);
}

// The address word of a base or start record, which must be exactly
// `length` bytes.
uint32_t address_word(std::span<const uint8_t> record, size_t length, size_t line) {
    if (record[0] != length) {
        fail_at_line(line, "address record of " + std::to_string(record[0]) + " bytes, not " + std::to_string(length));
    }
    return big_endian(record.subspan(4, length));
}

// A base record's value is in its data: an address field of any other
// value than 0000 says the file means something this reader would not do.
uint32_t base_word(std::span<const uint8_t> record, size_t line) {
    const uint32_t field = big_endian(record.subspan(1, 2));
    if (field != 0) {
        fail_at_line(line, (record[3] == EXTENDED_LINEAR_ADDRESS ? "extended linear" : "extended segment") +
                               std::string(" address record with 0x") + hex_digits(field, 4) +
                               " in its address field, where the format has 0000");
    }
    return address_word(record, 2, line);
}

// Data from a segment base: what runs past the segment's last offset goes
// on at its first.
void add_in_segment(DataRecords &data, uint64_t base, uint32_t offset, std::span<const uint8_t> bytes, size_t line) {
    const size_t before_wrap = std::min<size_t>(bytes.size(), 0x10000 - offset);
    data.add(base + offset, bytes.first(before_wrap), line);
    if (before_wrap < bytes.size()) data.add(base, bytes.subspan(before_wrap), line);
}

void append_record(std::string &text, RecordType type, uint16_t offset, std::span<const uint8_t> data) {
    std::vector<uint8_t> record = {static_cast<uint8_t>(data.size())};
    append_big_endian(record, offset, 2);
    record.push_back(type);
    record.insert(record.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t byte : record) sum = static_cast<uint8_t>(sum + byte);
    record.push_back(static_cast<uint8_t>(-sum));
    text += ':';
    for (uint8_t byte : record) append_hex_byte(text, byte, HexCase::UPPER);
    text += '\n';
}

}  // namespace

ProgramFile read_intel_hex(std::string_view text, const SegmentCheck &check) {
    ProgramFile program;
    DataRecords data;
    uint64_t base = 0;
    bool segmented = false;  // base from a segment record, not a linear one
    bool ended = false;
    for (const auto &[line, record_text] : record_lines(text)) {
        if (ended) fail_at_line(line, "record after the end-of-file record");
        if (record_text.front() != ':') fail_at_line(line, "not a HEX record (no leading colon)");
        std::vector<uint8_t> record = decode_record(record_text.substr(1), line, RECORD_OVERHEAD);
        check_sum(record, 0, line);
        const std::span<const uint8_t> bytes(record);
        const uint32_t offset = big_endian(bytes.subspan(1, 2));
        switch (record[3]) {
        case DATA:
            if (segmented) {
                add_in_segment(data, base, offset, bytes.subspan(4, record[0]), line);
            } else {
                data.add(base + offset, bytes.subspan(4, record[0]), line);
            }
            break;
        case END_OF_FILE:
            if (record[0] != 0) {
                fail_at_line(line, "end-of-file record with data in it (" + std::to_string(record[0]) +
                                       (record[0] == 1 ? " byte)" : " bytes)"));
            }
            ended = true;
            break;
        case EXTENDED_SEGMENT_ADDRESS:
            base = uint64_t{base_word(bytes, line)} << 4;
            segmented = true;
            break;
        case EXTENDED_LINEAR_ADDRESS:
            base = uint64_t{base_word(bytes, line)} << 16;
            segmented = false;
            break;
        case START_SEGMENT_ADDRESS: {
            uint32_t start = address_word(bytes, 4, line);
            program.entry = (start >> 16 << 4) + (start & 0xFFFF);
            break;
        }
        case START_LINEAR_ADDRESS: program.entry = address_word(bytes, 4, line); break;
        default: fail_at_line(line, "unknown record type " + type_name(record[3]));
        }
    }
    if (!ended) throw FileError("no end-of-file record; the file is cut short");
    program.segments = data.join(check);
    if (program.segments.empty()) throw FileError("no data records");
    return program;
}

std::string write_intel_hex(std::span<const Segment> segments, std::optional<uint32_t> entry) {
    std::string text;
    uint32_t base = 0;
    for (const auto &segment : segments) {
        size_t done = 0;
        while (done < segment.bytes.size()) {
            uint32_t address = segment.address + static_cast<uint32_t>(done);
            if ((address & 0xFFFF0000) != base || (text.empty() && base != 0)) {
                base = address & 0xFFFF0000;
                const uint8_t upper[2] = {static_cast<uint8_t>(base >> 24), static_cast<uint8_t>(base >> 16)};
                append_record(text, EXTENDED_LINEAR_ADDRESS, 0, upper);
            }
            // A record stays inside its 64 KiB page.
            size_t length =
                std::min({BYTES_PER_RECORD, segment.bytes.size() - done, size_t{0x10000} - (address & 0xFFFF)});
            append_record(text, DATA, static_cast<uint16_t>(address),
                          std::span(segment.bytes).subspan(done, length));
            done += length;
        }
    }
    if (entry) {
        std::vector<uint8_t> start;
        append_big_endian(start, *entry, 4);
        append_record(text, START_LINEAR_ADDRESS, 0, start);
    }
    append_record(text, END_OF_FILE, 0, {});
    return text;
}

}  // namespace common
