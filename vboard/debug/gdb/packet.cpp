/*
 * Turns the debugger's byte stream into packet events and builds the frames that go back. The
 * decoder is a state machine fed byte by byte: feed collects the payload and its running sum, then
 * finish judges the packet and resets for the next. Its state lasts between calls, so a packet may
 * be split anywhere. Outgoing text is escaped or hex-encoded first, then optionally run-length
 * compressed, and framed last, because the checksum covers the bytes as sent.
 */
#include "packet.h"

#include "hex_text.h"
#include "little_endian.h"

#include <algorithm>

namespace vboard::gdb {

namespace {

using common::hex_digit;

constexpr uint8_t INTERRUPT_BYTE = 0x03;
// A run is sent as "X*n" with n = 29 + the repeats; '#' and '$' may not
// stand for n, and n may not exceed '~'.
constexpr int RLE_BASE = 29;
// '~' is 126, so one group carries at most 97 repeats, which with the character before it makes a
// run of 98.
constexpr int RLE_MAX_REPEATS = '~' - RLE_BASE;

}  // namespace

// received_sum_ needs no clearing: the first checksum digit overwrites it whole.
void PacketDecoder::reset() {
    state_ = State::IDLE;
    payload_.clear();
    sum_ = 0;
    too_long_ = false;
}

// Appends to events and leaves what is already there; one call may add none or several.
void PacketDecoder::feed(std::span<const uint8_t> bytes, std::vector<PacketEvent> &events) {
    for (uint8_t byte : bytes) {
        switch (state_) {
        case State::IDLE:
            if (byte == '$') {
                reset();
                state_ = State::PAYLOAD;
            } else if (byte == '+') {
                events.push_back({PacketEvent::Kind::ACK, {}});
            } else if (byte == '-') {
                events.push_back({PacketEvent::Kind::NAK, {}});
            } else if (byte == INTERRUPT_BYTE) {
                events.push_back({PacketEvent::Kind::INTERRUPT, {}});
            }
            // Anything else between packets is line noise.
            break;
        case State::PAYLOAD:
            if (byte == '#') {
                state_ = State::CHECKSUM_HIGH;
            } else if (byte == '$') {
                // A fresh start: the client gave up on the packet before.
                reset();
                state_ = State::PAYLOAD;
            } else {
                // The sum runs over the raw bytes, escapes included, and wraps at 256.
                sum_ = static_cast<uint8_t>(sum_ + byte);
                if (payload_.size() < MAX_PACKET_PAYLOAD) {
                    payload_.push_back(static_cast<char>(byte));
                } else {
                    // Excess bytes are dropped but the state stays PAYLOAD until '#', so the tail
                    // of a long packet is not mistaken for acknowledgements or interrupts. A
                    // payload of exactly MAX_PACKET_PAYLOAD still fits.
                    too_long_ = true;
                }
            }
            break;
        case State::CHECKSUM_HIGH:
        case State::CHECKSUM_LOW: {
            int digit = hex_digit(static_cast<char>(byte));
            if (digit < 0) {
                // One character that is not a hex digit condemns the packet at once, without
                // waiting for a second.
                events.push_back({PacketEvent::Kind::BAD_CHECKSUM, {}});
                reset();
                break;
            }
            if (state_ == State::CHECKSUM_HIGH) {
                // For "$OK#9a" the '9' gives 0x90 here and the 'a' completes 0x9a, the sum of 0x4f
                // and 0x4b.
                received_sum_ = static_cast<uint8_t>(digit << 4);
                state_ = State::CHECKSUM_LOW;
            } else {
                received_sum_ = static_cast<uint8_t>(received_sum_ | digit);
                finish(events);
            }
            break;
        }
        }
    }
}

void PacketDecoder::finish(std::vector<PacketEvent> &events) {
    // Length is judged before the checksum, so an oversized packet is reported as TOO_LONG even if
    // its sum is wrong as well.
    if (too_long_) {
        events.push_back({PacketEvent::Kind::TOO_LONG, {}});
    } else if (received_sum_ != sum_) {
        events.push_back({PacketEvent::Kind::BAD_CHECKSUM, {}});
    } else {
        events.push_back({PacketEvent::Kind::PACKET, std::move(payload_)});
    }
    // Must follow the move above: clear() gives the moved-from payload_ a known state again.
    reset();
}

uint8_t checksum(std::string_view payload) {
    uint8_t sum = 0;
    for (char ch : payload) {
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(ch));
    }
    return sum;
}

// Ten '0' characters are one plain and nine repeats, and 9 + 29 is '&', giving "0*&". A '*' in the
// payload passes through as it is, so binary data must be escaped beforehand.
std::string run_length_encode(std::string_view payload) {
    std::string out;
    out.reserve(payload.size());
    for (size_t at = 0; at < payload.size();) {
        char ch = payload[at];
        size_t run = 1;
        while (at + run < payload.size() && payload[at + run] == ch) ++run;
        at += run;
        out.push_back(ch);
        size_t repeats = run - 1;
        while (repeats > 0) {
            // Eight equal characters leave 7 repeats; 7 and 6 would give '$' and '#', so n drops
            // to 5 and the count is '"'. The two left over go out plain.
            int n = static_cast<int>(std::min<size_t>(repeats, RLE_MAX_REPEATS));
            // Runs of 7 and 8 would be '#' and '$'; send fewer, the rest plain.
            while (n + RLE_BASE == '#' || n + RLE_BASE == '$') --n;
            if (n < 3) {
                // "X*n" is three bytes: not worth it for under three repeats.
                out.append(repeats, ch);
                break;
            }
            out.push_back('*');
            out.push_back(static_cast<char>(n + RLE_BASE));
            repeats -= static_cast<size_t>(n);
            if (repeats > 0) {
                // The next group needs a character of its own to repeat, as the last byte out is
                // now a count. It uses up one of the repeats.
                out.push_back(ch);
                --repeats;
            }
        }
    }
    return out;
}

std::string frame_compressed(std::string_view payload) {
    return frame(run_length_encode(payload));
}

// Nothing is escaped here: a bare '#' or '$' in body would end or restart the packet at the
// receiver. The four extra bytes reserved are '$', '#' and two checksum digits.
std::string frame(std::string_view body) {
    uint8_t sum = checksum(body);
    std::string packet;
    packet.reserve(body.size() + 4);
    packet.push_back('$');
    packet += body;
    packet.push_back('#');
    common::append_hex_byte(packet, sum);
    return packet;
}

std::optional<std::vector<uint8_t>> binary_unescape(std::string_view data) {
    std::vector<uint8_t> bytes;
    bytes.reserve(data.size());
    for (size_t at = 0; at < data.size(); ++at) {
        if (data[at] == '}') {
            // Steps onto the escaped byte; a '}' with nothing after it makes the whole data
            // invalid.
            if (++at == data.size()) return std::nullopt;
            bytes.push_back(static_cast<uint8_t>(data[at] ^ 0x20));
        } else {
            bytes.push_back(static_cast<uint8_t>(data[at]));
        }
    }
    return bytes;
}

std::string binary_escape(std::span<const uint8_t> bytes) {
    std::string out;
    for (uint8_t byte : bytes) {
        // '*' is escaped too, since a reader would take it for a run-length mark. '#' (0x23) goes
        // out as '}' and 0x03, which binary_unescape turns back.
        if (byte == '#' || byte == '$' || byte == '}' || byte == '*') {
            out.push_back('}');
            out.push_back(static_cast<char>(byte ^ 0x20));
        } else {
            out.push_back(static_cast<char>(byte));
        }
    }
    return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
    return common::to_hex(bytes);
}

std::string to_hex(std::string_view text) {
    return to_hex(std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view hex) {
    return common::decode_hex_bytes(hex);
}

std::optional<uint32_t> parse_hex32(std::string_view text) {
    return common::parse_hex(text);
}

// Lowest byte first: 0x08000123 becomes "23010008".
std::string register_hex(uint32_t value) {
    return common::to_hex(common::le_bytes(value));
}

}  // namespace vboard::gdb
