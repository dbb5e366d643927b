// The remote serial protocol's framing: "$payload#cs" packets, the '+'/'-'
// acknowledgements, the 0x03 interrupt byte, and the payload encodings
// (hex, binary with '}' escapes, run-length) that packets carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vboard::gdb {

// Largest payload we take, and the figure we offer in qSupported; a
// 64 KiB load goes in a handful of X packets at this size.
constexpr size_t MAX_PACKET_PAYLOAD = 0x4000;

struct PacketEvent {
    enum class Kind {
        PACKET,        // a whole packet with a good checksum: payload
        BAD_CHECKSUM,  // a whole packet whose checksum is wrong (to be NAKed)
        TOO_LONG,      // a packet over MAX_PACKET_PAYLOAD, dropped whole (NAKed)
        ACK,
        NAK,
        INTERRUPT,     // 0x03 outside a packet
    } kind;
    std::string payload;

    bool operator==(const PacketEvent &) const = default;
};

// Byte-fed, so that a packet may arrive in any number of pieces and a
// client that vanishes mid-packet leaves nothing behind but a reset().
class PacketDecoder {
public:
    // Appends to events what the bytes complete.
    void feed(std::span<const uint8_t> bytes, std::vector<PacketEvent> &events);
    void feed(std::string_view bytes, std::vector<PacketEvent> &events) {
        feed(std::span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), events);
    }
    void reset();
    bool inside_packet() const { return state_ != State::IDLE; }

private:
    enum class State { IDLE, PAYLOAD, CHECKSUM_HIGH, CHECKSUM_LOW };
    void finish(std::vector<PacketEvent> &events);

    State state_ = State::IDLE;
    std::string payload_;
    uint8_t sum_ = 0;
    uint8_t received_sum_ = 0;
    bool too_long_ = false;
};

uint8_t checksum(std::string_view payload);
// "$payload#cs" as it stands, as a debugger sends its packets.
std::string frame(std::string_view payload);
// The same with runs of a repeated character compressed, as replies may be.
std::string frame_compressed(std::string_view payload);
// Run-length encoding as the protocol defines it: "X*n" repeats X n-29
// times more, n printable and never '#' or '$'.
std::string run_length_encode(std::string_view payload);
// The escapes that '}' introduces in binary data (X, vFlashWrite):
// '}' followed by the byte XOR 0x20. A lone '}' at the end is malformed.
std::optional<std::vector<uint8_t>> binary_unescape(std::string_view data);
std::string binary_escape(std::span<const uint8_t> bytes);

std::string to_hex(std::span<const uint8_t> bytes);
std::string to_hex(std::string_view text);
std::optional<std::vector<uint8_t>> from_hex(std::string_view hex);
// A hexadecimal number filling the whole of text, at most 32 bits.
std::optional<uint32_t> parse_hex32(std::string_view text);
// Little-endian hex of a register's 32 bits, as g and p send them.
std::string register_hex(uint32_t value);

}  // namespace vboard::gdb
