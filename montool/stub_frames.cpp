#include "stub_frames.h"

#include <zlib.h>

namespace montool {

namespace {

void append_le(std::string &text, uint32_t value, int count) {
    for (int i = 0; i < count; ++i) text += static_cast<char>(value >> (8 * i));
}

}  // namespace

uint32_t crc32_of(std::span<const uint8_t> bytes) {
    return static_cast<uint32_t>(crc32_z(0, bytes.data(), bytes.size()));
}

std::string frame_header(uint8_t type, uint32_t address, uint16_t length) {
    std::string header(1, static_cast<char>(stub_protocol::SYNC));
    std::string checked(1, static_cast<char>(type));
    append_le(checked, address, 4);
    append_le(checked, length, 2);
    header += checked;
    append_le(header, crc32_of({reinterpret_cast<const uint8_t *>(checked.data()), checked.size()}), 4);
    return header;
}

std::string write_frame(uint32_t address, std::span<const uint8_t> data) {
    std::string frame = frame_header(stub_protocol::WRITE, address, static_cast<uint16_t>(data.size()));
    frame.append(reinterpret_cast<const char *>(data.data()), data.size());
    append_le(frame, crc32_of(data), 4);
    return frame;
}

std::string packed_frame(uint32_t address, uint32_t length, std::span<const uint8_t> packed) {
    std::string frame = frame_header(stub_protocol::PACKED, address, static_cast<uint16_t>(length));
    frame.append(reinterpret_cast<const char *>(packed.data()), packed.size());
    append_le(frame, crc32_of(packed), 4);
    return frame;
}

std::string rate_frame(uint32_t reload) { return frame_header(stub_protocol::RATE, reload, 0); }

std::string probe_frame() { return frame_header(stub_protocol::CHECK, 0, 0); }

std::string probe_answer() { return std::string(1, static_cast<char>(stub_protocol::ACK)) + std::string(4, '\0'); }

std::string frame_answer(uint8_t code, uint32_t address) {
    std::string answer(1, static_cast<char>(code));
    append_le(answer, address, 4);
    return answer;
}

std::string boot_frame(std::span<const uint8_t> image) {
    // The bootstrap puts each byte below the one before, so the image goes
    // from its end; its CRC register starts at the polynomial and is never
    // inverted (zlib's starts and ends inverted). The check's bytes go
    // last, the register's value from its low byte up, which brings the
    // bootstrap's register to zero.
    std::string frame(image.rbegin(), image.rend());
    const uint32_t register_value = ~static_cast<uint32_t>(
        crc32_z(~stub_protocol::CRC_POLYNOMIAL, reinterpret_cast<const uint8_t *>(frame.data()), frame.size()));
    append_le(frame, register_value, 4);
    return frame;
}

std::string piece_frame(uint32_t address) { return frame_header(stub_protocol::PIECE, address, 0); }

std::string end_frame() { return frame_header(stub_protocol::END, 0, 0); }

uint32_t little_endian_word(std::string_view bytes) {
    uint32_t value = 0;
    for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | static_cast<uint8_t>(bytes[i]);
    return value;
}

}  // namespace montool
