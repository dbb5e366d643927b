// Intel HEX: data records with 16-bit offsets from an extended linear (04)
// or segment (02) base, start addresses (05, 03), and the end record (01)
// that a complete file must have.
#include <algorithm>
#include <numeric>

#include "exit_status.h"
#include "program_file.h"
#include "record_text.h"

namespace montool {

namespace {

enum RecordType : uint8_t { DATA = 0, END = 1, SEGMENT_BASE = 2, SEGMENT_START = 3, LINEAR_BASE = 4, LINEAR_START = 5 };
constexpr size_t BYTES_PER_RECORD = 16;

[[noreturn]] void bad(const std::string &source, size_t line, const std::string &why) {
    throw Failure(ExitStatus::FAILED, source + ":" + std::to_string(line) + ": " + why);
}

// Returns the record with its count, offset, type and checksum still around the data; the reader
// indexes into that layout.
std::vector<uint8_t> decode_record(const std::string &source, const RecordLine &line) {
    if (line.text[0] != ':') bad(source, line.number, "not an Intel HEX record");
    auto bytes = decode_pairs(line.text.substr(1));
    // Count, two offset bytes, type and checksum make five even without data, so the reader's
    // fixed positions exist once this has passed.
    if (!bytes || bytes->size() < 5) bad(source, line.number, "not an Intel HEX record");
    if (bytes->size() != size_t{(*bytes)[0]} + 5) bad(source, line.number, "record length does not match its count");
    // The uint8_t start value makes the sum wrap at 256, and a correct checksum byte brings it to
    // zero.
    if (std::accumulate(bytes->begin(), bytes->end(), uint8_t{0}) != 0) bad(source, line.number, "bad checksum");
    return *bytes;
}

// The count is a single byte, so `length` must not exceed 255; `data` may be null when it is 0.
void append_record(std::string &text, RecordType type, uint16_t offset, const uint8_t *data, size_t length) {
    std::vector<uint8_t> record = {static_cast<uint8_t>(length), static_cast<uint8_t>(offset >> 8),
                                   static_cast<uint8_t>(offset), type};
    record.insert(record.end(), data, data + length);
    // The negated sum of what precedes it: an end record's 00 00 00 01 adds up to 1, so its
    // checksum is 0xff.
    record.push_back(static_cast<uint8_t>(-std::accumulate(record.begin(), record.end(), uint8_t{0})));
    text += ':';
    for (uint8_t byte : record) append_pair(text, byte);
    text += '\n';
}

}  // namespace

// Each data record becomes a segment of its own, in file order; they are neither sorted nor joined
// here.
MemoryImage read_intel_hex(const std::string &source, std::string_view text) {
    MemoryImage image;
    // Holds from one base record to the next; data before the first one lies at its plain offset.
    uint32_t base = 0;
    bool ended = false;
    for (const auto &line : record_lines(text)) {
        if (ended) bad(source, line.number, "record after the end-of-file record");
        std::vector<uint8_t> record = decode_record(source, line);
        uint8_t length = record[0];
        uint16_t offset = static_cast<uint16_t>(big_endian(record, 1, 2));
        auto data = std::vector<uint8_t>(record.begin() + 4, record.end() - 1);
        switch (record[3]) {
        case DATA: image.segments.push_back({base + offset, std::move(data)}); break;
        case END: ended = true; break;
        case SEGMENT_BASE:
        case LINEAR_BASE:
            if (length != 2) bad(source, line.number, "base address record without two bytes");
            // The same two bytes 0x2000 mean 0x20000000 in a linear record and 0x20000 in a
            // segment one.
            base = big_endian(record, 4, 2) << (record[3] == LINEAR_BASE ? 16 : 4);
            break;
        case SEGMENT_START:
            if (length != 4) bad(source, line.number, "start address record without four bytes");
            // Segment and offset are added: 0x1000 and 0x0020 give 0x10020. A later start record
            // of either kind replaces the entry.
            image.entry = (big_endian(record, 4, 2) << 4) + big_endian(record, 6, 2);
            break;
        case LINEAR_START:
            if (length != 4) bad(source, line.number, "start address record without four bytes");
            image.entry = big_endian(record, 4, 4);
            break;
        default: bad(source, line.number, "unknown record type " + std::to_string(record[3]));
        }
    }
    // A file cut between two lines passes every check on its records, so only this one notices.
    if (!ended) throw Failure(ExitStatus::FAILED, source + ": no end-of-file record: the file is cut short");
    return image;
}

std::string write_intel_hex(const MemoryImage &image) {
    std::string text;
    // Matches the reader's starting base, so an image below 64 KiB needs no base record.
    uint32_t base = 0;
    for (const auto &segment : image.segments) {
        size_t done = 0;
        while (done < segment.bytes.size()) {
            uint32_t address = segment.address + static_cast<uint32_t>(done);
            // A new upper half needs a base record first: for 0x20001234 it carries 20 00, and the
            // data record then has offset 0x1234.
            if ((address & 0xFFFF0000) != base || (text.empty() && base != 0)) {
                base = address & 0xFFFF0000;
                uint8_t upper[2] = {static_cast<uint8_t>(base >> 24), static_cast<uint8_t>(base >> 16)};
                append_record(text, LINEAR_BASE, 0, upper, 2);
            }
            // A record stays inside its 64 KiB page.
            size_t length = std::min({BYTES_PER_RECORD, segment.bytes.size() - done, size_t{0x10000} - (address & 0xFFFF)});
            append_record(text, DATA, static_cast<uint16_t>(address), segment.bytes.data() + done, length);
            done += length;
        }
    }
    if (image.entry) {
        uint8_t entry[4] = {static_cast<uint8_t>(*image.entry >> 24), static_cast<uint8_t>(*image.entry >> 16),
                            static_cast<uint8_t>(*image.entry >> 8), static_cast<uint8_t>(*image.entry)};
        append_record(text, LINEAR_START, 0, entry, 4);
    }
    // Written even for an empty image, since the reader refuses a file without it.
    append_record(text, END, 0, nullptr, 0);
    return text;
}

}  // namespace montool
