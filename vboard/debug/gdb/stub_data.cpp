// Registers, memory and flash programming.
#include <algorithm>

#include "little_endian.h"
#include "packet.h"
#include "stub.h"

namespace vboard::gdb {

namespace {

constexpr int ERROR_FAULT = 0x0E;   // nothing answers at that address
constexpr int ERROR_INVALID = 0x16; // the packet does not parse

struct AddressLength {
    uint32_t address;
    uint32_t length;
};

// "ADDR,LENGTH" up to an optional separator, which is returned in rest.
std::optional<AddressLength> parse_range(std::string_view text, char separator, std::string_view *rest) {
    // With ':' as separator, 20000000,4:deadbeef has its comma at 8 and its end at 10, giving
    // length 4 and rest deadbeef. A separator of 0 lets the length run to the end of the text.
    auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto end = separator ? text.find(separator, comma) : text.size();
    // A separator that was asked for has to be there: an M packet without its colon is refused.
    if (end == std::string_view::npos) return std::nullopt;
    auto address = parse_hex32(text.substr(0, comma));
    auto length = parse_hex32(text.substr(comma + 1, end - comma - 1));
    if (!address || !length) return std::nullopt;
    // Set only on success, and a view into the caller's text, so it lives no longer than the
    // packet.
    if (rest) *rest = end < text.size() ? text.substr(end + 1) : std::string_view{};
    return AddressLength{*address, *length};
}

}  // namespace

void Stub::read_registers() {
    std::string hex;
    for (unsigned number = 0; number < REGISTER_COUNT; ++number) {
        auto value = target_.read_register(number);
        // Values have no numbers beside them, only their place, so a register that cannot be read
        // still fills its eight characters. The full reply is 23 times 8, or 184.
        hex += value ? register_hex(*value) : "xxxxxxxx";
    }
    reply(hex);
}

void Stub::write_registers(std::string_view hex) {
    auto bytes = from_hex(hex);
    // Whole words only, and no more than 23 of them (92 bytes). A shorter list is accepted and
    // sets the registers from r0 up.
    if (!bytes || bytes->size() % 4 != 0 || bytes->size() > REGISTER_COUNT * 4) {
        error(ERROR_INVALID);
        return;
    }
    for (unsigned number = 0; number < bytes->size() / 4; ++number) {
        // Values travel lowest byte first: 78563412 is 0x12345678.
        target_.write_register(number, common::load_le(std::span(*bytes).subspan(number * 4, 4)));
    }
    ok();
}

void Stub::read_register(std::string_view number) {
    auto which = parse_hex32(number);
    // A number that does not parse and a register the target does not have both end in the same
    // error.
    auto value = which ? target_.read_register(*which) : std::nullopt;
    if (!value) {
        error(ERROR_INVALID);
        return;
    }
    reply(register_hex(*value));
}

void Stub::write_register(std::string_view assignment) {
    auto equals = assignment.find('=');
    // Without an equals sign this takes the whole text, and the missing bytes make the check below
    // refuse it.
    auto which = parse_hex32(assignment.substr(0, equals));
    auto bytes = equals == std::string_view::npos ? std::nullopt : from_hex(assignment.substr(equals + 1));
    // The write stands last in the chain, so the target is touched only once the number and
    // exactly four bytes have been read.
    if (!which || !bytes || bytes->size() != 4 || !target_.write_register(*which, common::load_le(*bytes))) {
        error(ERROR_INVALID);
        return;
    }
    ok();
}

void Stub::read_memory(std::string_view request) {
    auto range = parse_range(request, 0, nullptr);
    if (!range) {
        error(ERROR_INVALID);
        return;
    }
    // Hex doubles the bytes; GDB keeps within the packet size it was offered.
    uint32_t length = std::min<uint32_t>(range->length, MAX_PACKET_PAYLOAD / 2);
    // The limit above also bounds this buffer: a length of ffffffff would otherwise ask for 4 GB.
    std::vector<uint8_t> bytes(length);
    if (length != 0 && !target_.read_memory(range->address, bytes)) {
        error(ERROR_FAULT);
        return;
    }
    reply(to_hex(bytes));
}

// M (hex) and X (binary): "addr,length:data", the data decoded by the
// packet's own encoding.
void Stub::write_memory(std::string_view request, Decoder decode) {
    std::string_view data;
    auto range = parse_range(request, ':', &data);
    auto bytes = range ? decode(data) : std::nullopt;
    // The length counts decoded bytes: an escaped byte in X takes two on the wire and counts as
    // one. On a mismatch nothing is written.
    if (!bytes || bytes->size() != range->length) {
        error(ERROR_INVALID);
        return;
    }
    // "X addr,0:" is GDB asking whether X is there at all.
    if (!bytes->empty() && !target_.write_memory(range->address, *bytes)) {
        error(ERROR_FAULT);
        return;
    }
    ok();
}

void Stub::flash_erase(std::string_view request) {
    auto range = parse_range(request, 0, nullptr);
    if (!range) {
        error(ERROR_INVALID);
        return;
    }
    // The range goes on as it came; whole blocks are expected, by the block size given in the
    // memory map.
    if (!target_.erase_flash(range->address, range->length)) {
        error(ERROR_FAULT);
        return;
    }
    ok();
}

// vFlashWrite:ADDR:BINARY
void Stub::flash_write(std::string_view request) {
    // The first colon ends the address. Later ones belong to the binary data, where a colon is a
    // byte like any other.
    auto colon = request.find(':');
    auto address = colon == std::string_view::npos ? std::nullopt : parse_hex32(request.substr(0, colon));
    // The packet carries no length: what is left after unescaping is what gets written.
    auto bytes = address ? binary_unescape(request.substr(colon + 1)) : std::nullopt;
    if (!bytes) {
        error(ERROR_INVALID);
        return;
    }
    if (!target_.write_flash(*address, *bytes)) {
        error(ERROR_FAULT);
        return;
    }
    ok();
}

void Stub::flash_done() {
    if (!target_.finish_flash()) {
        error(ERROR_FAULT);
        return;
    }
    // The last stop belongs to the program that was there before, so '?' now answers with a plain
    // TRAP. After a failure it is left as it was.
    last_stop_ = {};
    ok();
}

}  // namespace vboard::gdb
