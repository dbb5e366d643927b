/*
 * Answers GDB's packets one at a time through the send callback and reaches the board through
 * Target alone. handle() passes a packet to dispatch(), which chooses by the first letter and
 * hands the q, Q and v families on to query() and v_packet(); these return false for a name they
 * do not take, and dispatch() then sends the empty reply. What the caller must do beyond replying
 * is left in next_. A resume sets running_, and packets are dropped from then until stopped()
 * clears it. last_stop_ keeps the reason that '?' reports.
 */
#include "stub.h"

#include <cstdio>

#include "packet.h"
#include "target_xml.h"

namespace vboard::gdb {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// One window of a qXfer document: 'm' and the bytes when more follow, 'l'
// with the last of them.
std::string document_window(std::string_view document, uint32_t offset, uint32_t length) {
    // An offset at or past the end gets a bare 'l', which ends the transfer; it also keeps
    // substr() below from throwing.
    if (offset >= document.size()) return "l";
    std::string_view window = document.substr(offset, length);
    // Offsets count document bytes before escaping, and substr() has already cut the window at the
    // end. In a document of 100 bytes, offset 60 with length 50 gives 40 bytes and 'l'; length 30
    // ends at 90 and gives 'm'.
    bool last = offset + window.size() >= document.size();
    return (last ? "l" : "m") +
           binary_escape(std::span(reinterpret_cast<const uint8_t *>(window.data()), window.size()));
}

}  // namespace

Stub::Stub(Target &target, Send send) : target_(target), send_(std::move(send)) {
    // A '?' that comes before the core has ever been resumed is answered from this, as T05.
    last_stop_.signal = Signal::TRAP;
}

// Two hex digits whatever the code, so 0x16 goes out as E16.
void Stub::error(int code) {
    char text[8];
    std::snprintf(text, sizeof text, "E%02x", code & 0xFF);
    reply(text);
}

Stub::Next Stub::handle(std::string_view packet) {
    // Cleared for each packet, so that a DETACH or CLOSE is reported once, for the packet that
    // caused it.
    next_ = Next::GO_ON;
    if (running_) {
        // All-stop: while the core runs only Ctrl-C means anything.
        return next_;
    }
    // A packet that resumes the core returns from here with no reply sent; its answer is the stop
    // reply from stopped().
    dispatch(packet);
    return next_;
}

void Stub::refuse_too_long() {
    // While the core runs the debugger is waiting for a stop reply, and an error sent now would be
    // taken for it.
    if (!running_) error(0x16);
}

void Stub::dispatch(std::string_view packet) {
    // packet[0] below needs at least one byte.
    if (packet.empty()) {
        reply("");
        return;
    }
    std::string_view rest = packet.substr(1);
    switch (packet[0]) {
    case '?': send_stop_reply(); return;
    case '!': extended_ = true; ok(); return;
    case 'g': read_registers(); return;
    case 'G': write_registers(rest); return;
    case 'p': read_register(rest); return;
    case 'P': write_register(rest); return;
    case 'm': read_memory(rest); return;
    case 'M': write_memory(rest, from_hex); return;
    case 'X': write_memory(rest, binary_unescape); return;
    case 'Z': point(rest, true); return;
    case 'z': point(rest, false); return;
    case 'c': legacy_resume(Resume::Action::CONTINUE, rest); return;
    case 's': legacy_resume(Resume::Action::STEP, rest); return;
    // The signal is not delivered. The empty rest keeps its digits from being parsed as an address
    // and written to the pc, so C05 continues from where the core is.
    case 'C': legacy_resume(Resume::Action::CONTINUE, {}); return;
    case 'S': legacy_resume(Resume::Action::STEP, {}); return;
    case 'H': ok(); return;  // one thread: any thread is it
    case 'T': ok(); return;
    case 'R':
        // In extended mode a restart has no reply; outside it, R is a
        // packet we do not offer, and says so like any other.
        if (extended_) {
            restart();
        } else {
            reply("");
        }
        return;
    case 'D':
        // Only the reply is sent here; target_.detach() is left to whoever gets DETACH from
        // handle().
        ok();
        next_ = Next::DETACH;
        return;
    case 'k':
        // k has no reply, so the target can be let go at once.
        target_.detach();
        next_ = Next::CLOSE;
        return;
    case 'b':
        // The same can_reverse() test decides what supported() offers, so the two must stay in
        // step.
        if (packet == "bc" && target_.can_reverse()) {
            resume({Resume::Action::REVERSE_CONTINUE});
        } else if (packet == "bs" && target_.can_reverse()) {
            resume({Resume::Action::REVERSE_STEP});
        } else {
            reply("");
        }
        return;
    case 'q':
    case 'Q':
        if (!query(packet)) reply("");
        return;
    case 'v':
        if (!v_packet(packet)) reply("");
        return;
    default: reply(""); return;
    }
}

bool Stub::query(std::string_view packet) {
    if (starts_with(packet, "qSupported")) {
        supported();
    } else if (packet == "QStartNoAckMode") {
        ok();
        // Acknowledgements belong to the server, so the switch is only passed on to it.
        next_ = Next::STOP_ACKNOWLEDGING;
    } else if (starts_with(packet, "qXfer:")) {
        transfer(packet.substr(6));
    } else if (packet == "qAttached" || starts_with(packet, "qAttached:")) {
        // Attached to a board that was already running: quitting GDB
        // detaches and leaves it running, never kills it.
        reply("1");
    } else if (packet == "qOffsets") {
        reply("Text=0;Data=0;Bss=0");
    } else if (packet == "qC") {
        // The single thread is number 1 here, in the thread list below and in the thread field of
        // the T stop replies; the three have to agree.
        reply("QC1");
    } else if (packet == "qfThreadInfo") {
        reply("m1");
    } else if (packet == "qsThreadInfo") {
        reply("l");
    } else if (packet == "qSymbol::") {
        ok();
    } else if (starts_with(packet, "qRcmd,")) {
        monitor(packet.substr(6));
    } else {
        return false;
    }
    return true;
}

void Stub::supported() {
    char features[256];
    // PacketSize is in hex, as the protocol has its numbers. A feature named here must have its
    // handler in dispatch(), query() or v_packet(), and a longer list needs a larger buffer, since
    // snprintf() cuts what does not fit.
    std::snprintf(features, sizeof features,
                  "PacketSize=%zx;QStartNoAckMode+;qXfer:features:read+;qXfer:memory-map:read+;"
                  "swbreak+;hwbreak+;vContSupported+%s",
                  MAX_PACKET_PAYLOAD, target_.can_reverse() ? ";ReverseStep+;ReverseContinue+" : "");
    reply(features);
}

// qXfer:OBJECT:read:ANNEX:OFFSET,LENGTH
void Stub::transfer(std::string_view request) {
    auto read_at = request.find(":read:");
    // Only reading is offered; any other operation on an object gets the empty reply.
    if (read_at == std::string_view::npos) {
        reply("");
        return;
    }
    std::string_view object = request.substr(0, read_at);
    std::string_view rest = request.substr(read_at + 6);
    auto colon = rest.find(':');
    // The comma is looked for after the colon. In features:read:target.xml:0,ffb the rest is
    // target.xml:0,ffb, with the colon at 10 and the comma at 12, which gives offset 0 and length
    // 0xffb.
    auto comma = rest.find(',', colon == std::string_view::npos ? 0 : colon);
    if (colon == std::string_view::npos || comma == std::string_view::npos) {
        error(0x16);
        return;
    }
    std::string_view annex = rest.substr(0, colon);
    auto offset = parse_hex32(rest.substr(colon + 1, comma - colon - 1));
    auto length = parse_hex32(rest.substr(comma + 1));
    if (!offset || !length) {
        error(0x16);
        return;
    }
    // Room for every byte to be escaped, within the packet size offered.
    uint32_t window = std::min<uint32_t>(*length, MAX_PACKET_PAYLOAD / 2 - 8);
    if (object == "features" && annex == "target.xml") {
        reply(document_window(target_description(), *offset, window));
    } else if (object == "memory-map" && annex.empty()) {
        // The map is built anew for each window, so the target has to report the same regions
        // throughout a transfer, or the windows would not fit together.
        auto regions = target_.memory_map();
        reply(document_window(memory_map_xml(regions), *offset, window));
    } else if (object == "features" || object == "memory-map") {
        // The object exists but the annex does not, which is an error; an object not known at all
        // gets the empty reply below.
        error(0x00);
    } else {
        reply("");
    }
}

bool Stub::v_packet(std::string_view packet) {
    if (packet == "vMustReplyEmpty") {
        reply("");
    } else if (packet == "vCont?") {
        // These are the actions v_cont() accepts; a new one has to be added in both places.
        reply("vCont;c;C;s;S;r");
    } else if (starts_with(packet, "vCont;")) {
        v_cont(packet.substr(6));
    } else if (starts_with(packet, "vFlashErase:")) {
        flash_erase(packet.substr(12));
    } else if (starts_with(packet, "vFlashWrite:")) {
        flash_write(packet.substr(12));
    } else if (packet == "vFlashDone") {
        flash_done();
    } else if (starts_with(packet, "vRun") && extended_) {
        // The one program there is: the image on the board, from reset.
        target_.reset(true);
        // Back to a plain TRAP, so that the reply does not repeat a breakpoint or exit from before
        // the reset.
        last_stop_ = {};
        send_stop_reply();
    } else if (starts_with(packet, "vKill") && extended_) {
        // There is no process to end, so the board is held at reset and the session goes on.
        target_.reset(true);
        last_stop_ = {};
        ok();
    } else if (starts_with(packet, "vAttach") && extended_) {
        target_.halt();
        last_stop_ = {};
        send_stop_reply();
    } else {
        // Also reached by vRun, vKill and vAttach outside extended mode, which are then refused
        // like unknown packets.
        return false;
    }
    return true;
}

// Sends nothing itself. The core is held at the reset vector and running_ stays false, so the next
// packet is handled as usual.
void Stub::restart() {
    target_.reset(true);
    last_stop_ = {};
}

}  // namespace vboard::gdb
