// Motorola S-records: a header (S0), data with 16-, 24- or 32-bit
// addresses (S1, S2, S3), a count of the data records (S5, S6) and the
// termination with the start address (S9, S8, S7) that a complete file has.
#include <algorithm>
#include <numeric>

#include "exit_status.h"
#include "program_file.h"
#include "record_text.h"

namespace montool {

namespace {

constexpr size_t BYTES_PER_RECORD = 16;

[[noreturn]] void bad(const std::string &source, size_t line, const std::string &why) {
    throw Failure(ExitStatus::FAILED, source + ":" + std::to_string(line) + ": " + why);
}

// Address bytes of each record type S0 to S9.
constexpr int ADDRESS_BYTES[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

// The count byte covers the address, the data and the checksum, and is cast to one byte, so
// address bytes plus length plus 1 must stay within 255; the callers pass at most 64 data bytes.
// The checksum is the complement of the low byte of the sum of all bytes before it: an S7 record
// for address 0 has count 5 and sum 5, so it ends in FA.
void append_record(std::string &text, int type, uint32_t address, const uint8_t *data, size_t length) {
    std::vector<uint8_t> record = {static_cast<uint8_t>(ADDRESS_BYTES[type] + length + 1)};
    append_big_endian(record, address, ADDRESS_BYTES[type]);
    record.insert(record.end(), data, data + length);
    record.push_back(static_cast<uint8_t>(~std::accumulate(record.begin(), record.end(), uint8_t{0})));
    text += 'S';
    text += static_cast<char>('0' + type);
    for (uint8_t byte : record) append_pair(text, byte);
    text += '\n';
}

}  // namespace

MemoryImage read_srecords(const std::string &source, std::string_view text) {
    MemoryImage image;
    uint32_t data_records = 0;
    bool ended = false;
    for (const auto &line : record_lines(text)) {
        if (ended) bad(source, line.number, "record after the termination record");
        if (line.text.size() < 4 || line.text[0] != 'S' || line.text[1] < '0' || line.text[1] > '9' ||
            line.text[1] == '4') {
            bad(source, line.number, "not an S-record");
        }
        int type = line.text[1] - '0';
        auto record = decode_pairs(line.text.substr(2));
        // Two bytes, the count and the checksum, are the least a record can hold; the next check
        // reads the first.
        if (!record || record->size() < 2) bad(source, line.number, "not an S-record");
        if (record->size() != size_t{(*record)[0]} + 1) bad(source, line.number, "record length does not match its count");
        // The checksum is the complement of the other bytes' sum, so adding it in gives FF; the
        // uint8_t start value keeps the sum modulo 256.
        if (static_cast<uint8_t>(std::accumulate(record->begin(), record->end(), uint8_t{0})) != 0xFF) {
            bad(source, line.number, "bad checksum");
        }
        int address_bytes = ADDRESS_BYTES[type];
        // Count and checksum are the 2; without this check the data range below could end before
        // it begins.
        if (record->size() < size_t(address_bytes) + 2) bad(source, line.number, "record too short for its address");
        uint32_t address = big_endian(*record, 1, address_bytes);
        std::vector<uint8_t> data(record->begin() + 1 + address_bytes, record->end() - 1);
        // Each data record becomes its own segment, in file order and unmerged. An S0 header
        // passes the checks above but matches no branch, so its text is dropped.
        if (type >= 1 && type <= 3) {
            image.segments.push_back({address, std::move(data)});
            ++data_records;
        } else if (type == 5 || type == 6) {
            // The count sits in the address field and is compared with the data records read so
            // far.
            if (address != data_records) {
                bad(source, line.number, "count record says " + std::to_string(address) + " data records, the file has " +
                                             std::to_string(data_records));
            }
        } else if (type >= 7) {
            image.entry = address;
            ended = true;
        }
    }
    if (!ended) throw Failure(ExitStatus::FAILED, source + ": no termination record: the file is cut short");
    return image;
}

std::string write_srecords(const MemoryImage &image, std::string_view header) {
    std::string text;
    append_record(text, 0, 0, reinterpret_cast<const uint8_t *>(header.data()), std::min<size_t>(header.size(), 64));
    uint32_t count = 0;
    for (const auto &segment : image.segments) {
        // A segment of 40 bytes goes as records of 16, 16 and 8; an empty one adds none.
        for (size_t done = 0; done < segment.bytes.size(); done += BYTES_PER_RECORD) {
            size_t length = std::min(BYTES_PER_RECORD, segment.bytes.size() - done);
            append_record(text, 3, segment.address + static_cast<uint32_t>(done), segment.bytes.data() + done, length);
            ++count;
        }
    }
    // S5 has room for 16 bits, so from 65536 records on the count goes in S6.
    append_record(text, count <= 0xFFFF ? 5 : 6, count, nullptr, 0);
    append_record(text, 7, image.entry.value_or(0), nullptr, 0);
    return text;
}

}  // namespace montool
