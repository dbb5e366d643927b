/*
 * Parses the text line by line into data records, then sorts and joins them into segments. Address
 * records change a base that applies to the data records after them, so lines have to be read in
 * file order. The data bytes gather in one pool, and the records refer to them by position.
 * Nothing is joined or checked against the memories until the whole file has been read and its
 * end-of-file record seen.
 */
#include "ihex_reader.h"

#include <algorithm>
#include <string_view>

namespace vboard {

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

// One data record. Addresses are 64 bits wide so that end() can be 0x100000000 for data that
// reaches the top of the address space.
struct DataRecord {
    uint64_t address;
    size_t line;
    // An index and not a pointer, since the pool moves as it grows.
    size_t data_at;  // in the reader's pool
    size_t length;
    uint64_t end() const { return address + length; }
};

// Takes each line through read_line in file order, then finish once. The first fault throws.
class Reader {
public:
    void read_line(std::string_view text, size_t line);
    Image finish(std::span<const Memory> memories);

private:
    [[noreturn]] void fail(const std::string &what) const {
        throw ImageError("line " + std::to_string(line_) + ": " + what);
    }
    std::vector<uint8_t> decode(std::string_view text) const;
    void take(const std::vector<uint8_t> &record);
    uint32_t address_word(const std::vector<uint8_t> &record, size_t length) const;
    std::vector<Segment> join_records();

    // The line that fail() names; join_records sets it again, as by then it is the last line read.
    size_t line_ = 0;
    bool ended_ = false;
    // Added to each data record's 16-bit address; it holds until the next address record and
    // starts at 0.
    uint64_t base_ = 0;
    std::vector<uint8_t> pool_;
    std::vector<DataRecord> records_;
    std::vector<size_t> segment_lines_;  // the first line of each segment
};

int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

std::string hex_byte(unsigned value) {
    const char *digits = "0123456789abcdef";
    return {'0', 'x', digits[value >> 4 & 0xF], digits[value & 0xF]};
}

// Blank lines are dropped before the test of ended_, so they may follow the end-of-file record,
// but any other text there is an error.
void Reader::read_line(std::string_view text, size_t line) {
    line_ = line;
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return;
    }
    if (ended_) {
        fail("record after the end-of-file record");
    }
    if (text.front() != ':') {
        fail("not a HEX record (no leading colon)");
    }
    take(decode(text.substr(1)));
}

// Turns the digits after the colon into bytes, and returns only a record whose length and checksum
// are right. take() relies on this when it indexes the record without tests of its own.
std::vector<uint8_t> Reader::decode(std::string_view text) const {
    if (text.size() % 2 != 0) {
        fail("odd number of hex digits");
    }
    std::vector<uint8_t> record;
    for (size_t at = 0; at < text.size(); at += 2) {
        int high = hex_digit(text[at]);
        int low = hex_digit(text[at + 1]);
        if (high < 0 || low < 0) {
            fail("'" + std::string(text.substr(at, 2)) + "' is not a hex byte");
        }
        record.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    // The size test comes first so that record[0] exists. ":00000001FF" has 5 bytes and a count of
    // 0, which agrees; a record with 16 data bytes must have 21.
    if (record.size() < RECORD_OVERHEAD || record.size() != RECORD_OVERHEAD + record[0]) {
        fail("record of " + std::to_string(record.size()) + " bytes where its count asks for " +
             std::to_string(record.empty() ? RECORD_OVERHEAD : RECORD_OVERHEAD + record[0]));
    }
    // The checksum makes all bytes of a record add up to a multiple of 256. For 00 00 00 01 with
    // checksum fe the sum is 0xff, and 0xfe - 0xff, cut to a byte, gives the 0xff it should have
    // been.
    unsigned sum = 0;
    for (uint8_t byte : record) sum += byte;
    if (sum % 256 != 0) {
        fail("checksum " + hex_byte(record.back()) + " should be " + hex_byte((record.back() - sum) & 0xFF));
    }
    return record;
}

// Reads the data bytes as a big-endian number, after checking that there are exactly length of
// them. The bytes 08 00 give 0x0800, which as a linear address becomes the base 0x08000000.
uint32_t Reader::address_word(const std::vector<uint8_t> &record, size_t length) const {
    if (record[0] != length) {
        fail("address record of " + std::to_string(record[0]) + " bytes, not " + std::to_string(length));
    }
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i) value = value << 8 | record[4 + i];
    return value;
}

void Reader::take(const std::vector<uint8_t> &record) {
    const size_t length = record[0];
    switch (record[3]) {
    case DATA: {
        uint64_t address = base_ + (record[1] << 8 | record[2]);
        // The sum may equal 2^32, which is data ending at the last byte of the address space.
        if (address + length > uint64_t{1} << 32) {
            fail("data past the end of the 32-bit address space");
        }
        records_.push_back({address, line_, pool_.size(), length});
        // Leaves out the four header bytes and the checksum, which are exactly the bytes besides
        // the record's data.
        pool_.insert(pool_.end(), record.begin() + 4, record.end() - 1);
        break;
    }
    case END_OF_FILE:
        ended_ = true;
        break;
    case EXTENDED_SEGMENT_ADDRESS: base_ = uint64_t{address_word(record, 2)} << 4; break;
    case EXTENDED_LINEAR_ADDRESS: base_ = uint64_t{address_word(record, 2)} << 16; break;
    case START_SEGMENT_ADDRESS:
    case START_LINEAR_ADDRESS:
        // The core starts from the vector table, not from a start address.
        address_word(record, 4);
        break;
    default: fail("unknown record type " + hex_byte(record[3]));
    }
}

// Records in address order, each run of adjacent ones as one segment.
std::vector<Segment> Reader::join_records() {
    // The file may give its records in any order. After sorting, comparing each record with the
    // one before it is enough to find an overlap, because the ends rise along with the addresses.
    std::stable_sort(records_.begin(), records_.end(),
                     [](const DataRecord &a, const DataRecord &b) { return a.address < b.address; });
    std::vector<Segment> segments;
    const DataRecord *previous = nullptr;
    for (const auto &record : records_) {
        // Skipped before it can become previous or open a segment with no bytes.
        if (record.length == 0) continue;
        if (previous && record.address < previous->end()) {
            const auto [first, second] = std::minmax(previous->line, record.line);
            line_ = second;
            fail("data at " + address_range(record.address, record.end()) + " overlaps line " +
                 std::to_string(first));
        }
        // A record at 0x110 continues one of 16 bytes at 0x100; one at 0x111 starts a new segment.
        if (!previous || record.address != previous->end()) {
            segments.push_back({static_cast<uint32_t>(record.address), {}});
            // Kept in step with segments, one entry each. It is the line of the record with the
            // lowest address, which may not be the earliest line.
            segment_lines_.push_back(record.line);
        }
        auto data = std::span(pool_).subspan(record.data_at, record.length);
        segments.back().bytes.insert(segments.back().bytes.end(), data.begin(), data.end());
        previous = &record;
    }
    return segments;
}

Image Reader::finish(std::span<const Memory> memories) {
    if (!ended_) {
        throw ImageError("no end-of-file record; the file is cut short");
    }
    std::vector<Segment> segments = join_records();
    if (segments.empty()) {
        throw ImageError("no data records");
    }
    std::vector<SegmentView> pieces;
    for (size_t i = 0; i < segments.size(); ++i) {
        // The pieces are views into segments, so the check has to run before segments is moved
        // into the Image.
        pieces.push_back({"data from line " + std::to_string(segment_lines_[i]), segments[i].address,
                          segments[i].bytes});
    }
    check_segments(pieces, memories);
    return Image(std::move(segments), {});
}

}  // namespace

bool looks_like_ihex(std::span<const uint8_t> file) {
    return file.size() >= 3 && file[0] == ':' && hex_digit(static_cast<char>(file[1])) >= 0 &&
           hex_digit(static_cast<char>(file[2])) >= 0;
}

// Splits the text at newlines and counts lines from 1. The last line needs no newline: find then
// gives npos, and min turns that into the end of the text.
Image read_ihex(std::span<const uint8_t> file, std::span<const Memory> memories) {
    std::string_view text(reinterpret_cast<const char *>(file.data()), file.size());
    Reader reader;
    size_t line = 1;
    for (size_t start = 0; start < text.size(); ++line) {
        size_t end = std::min(text.find('\n', start), text.size());
        reader.read_line(text.substr(start, end - start), line);
        start = end + 1;
    }
    return reader.finish(memories);
}

}  // namespace vboard
