// Motorola S-records: a header (S0), data with 16-, 24- or 32-bit
// addresses (S1, S2, S3), a count of the data records (S5, S6) and the
// termination with the start address (S9, S8, S7) that a complete file has.
#include <algorithm>

#include "hex_text.h"
#include "record_text.h"

namespace common {

namespace {

constexpr size_t BYTES_PER_RECORD = 16;
// The count covers the address, the data and the checksum, not itself.
constexpr size_t COUNT_OVERHEAD = 1;
// Address bytes of each record type S0 to S9; S4 is reserved.
constexpr int ADDRESS_BYTES[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

// Builds the record in binary first and turns it into hex at the end. The leading count is a
// single byte, so address, data and checksum together may take at most 255 bytes; the callers here
// pass no more than 64 bytes of data.
void append_record(std::string &text, int type, uint32_t address, std::span<const uint8_t> data) {
    std::vector<uint8_t> record = {static_cast<uint8_t>(ADDRESS_BYTES[type] + data.size() + 1)};
    append_big_endian(record, address, ADDRESS_BYTES[type]);
    record.insert(record.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t byte : record) sum = static_cast<uint8_t>(sum + byte);
    // The complement makes all the bytes, this one included, add up to 0xFF modulo 256. An S5
    // record for one data record sums 03 + 00 + 01 = 04 and ends in FB.
    record.push_back(static_cast<uint8_t>(~sum));
    text += 'S';
    text += static_cast<char>('0' + type);
    for (uint8_t byte : record) append_hex_byte(text, byte, HexCase::UPPER);
    text += '\n';
}

}  // namespace

ProgramFile read_srecords(std::string_view text, const SegmentCheck &check) {
    ProgramFile program;
    DataRecords data;
    uint32_t data_records = 0;
    bool ended = false;
    for (const auto &[line, record_text] : record_lines(text)) {
        if (ended) fail_at_line(line, "record after the termination record");
        if (record_text.size() < 2 || record_text[0] != 'S' || record_text[1] < '0' || record_text[1] > '9' ||
            record_text[1] == '4') {
            fail_at_line(line, "not an S-record");
        }
        const int type = record_text[1] - '0';
        std::vector<uint8_t> record = decode_record(record_text.substr(2), line, COUNT_OVERHEAD);
        check_sum(record, 0xFF, line);
        const auto address_bytes = static_cast<size_t>(ADDRESS_BYTES[type]);
        // The 2 stands for the count byte and the checksum. Without this test the subspans below
        // could reach past the record.
        if (record.size() < address_bytes + 2) fail_at_line(line, "record too short for its address");
        const std::span<const uint8_t> bytes(record);
        const uint32_t address = big_endian(bytes.subspan(1, address_bytes));
        // S0 matches no branch: its header text is decoded and checked like the rest, then
        // dropped.
        if (type >= 1 && type <= 3) {
            // A 20-byte S1 record has 20 - 2 - 2 = 16 data bytes.
            data.add(address, bytes.subspan(1 + address_bytes, record.size() - address_bytes - 2), line);
            ++data_records;
        } else if (type == 5 || type == 6) {
            // The count travels in the address field and is compared with the data records read so
            // far, not with the total at the end.
            if (address != data_records) {
                fail_at_line(line, "count record says " + std::to_string(address) + " data records, the file has " +
                                       std::to_string(data_records));
            }
        } else if (type >= 7) {
            program.entry = address;
            ended = true;
        }
    }
    // Tested before the segments are joined, so that a truncated file is reported as such first.
    if (!ended) throw FileError("no termination record; the file is cut short");
    program.segments = data.join(check);
    if (program.segments.empty()) throw FileError("no data records");
    return program;
}

std::string write_srecords(std::span<const Segment> segments, std::optional<uint32_t> entry,
                           std::string_view header) {
    std::string text;
    append_record(text, 0, 0,
                  std::span(reinterpret_cast<const uint8_t *>(header.data()), std::min<size_t>(header.size(), 64)));
    uint32_t count = 0;
    for (const auto &segment : segments) {
        // A segment of 40 bytes gives records of 16, 16 and 8 bytes at offsets 0, 16 and 32; an
        // empty one gives none.
        for (size_t done = 0; done < segment.bytes.size(); done += BYTES_PER_RECORD) {
            size_t length = std::min(BYTES_PER_RECORD, segment.bytes.size() - done);
            append_record(text, 3, segment.address + static_cast<uint32_t>(done),
                          std::span(segment.bytes).subspan(done, length));
            ++count;
        }
    }
    // S5 has room for a 16-bit count only, so 65536 data records are the first to need S6.
    append_record(text, count <= 0xFFFF ? 5 : 6, count, {});
    // S7 is the termination that goes with S3 data. A missing entry is written as 0, and reading
    // the file back gives an entry of 0, not none.
    append_record(text, 7, entry.value_or(0), {});
    return text;
}

}  // namespace common
