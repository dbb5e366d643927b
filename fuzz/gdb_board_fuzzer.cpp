// Any bytes from a debugger, answered by the real board with the shipped
// image behind the stub: breakpoints, watchpoints, steps, range steps,
// reverse execution and memory through the board's own bus. Each packet
// that lets the core run gets a bounded number of slices, then a Ctrl-C,
// as a debugger would send. Nothing may crash, hang, grow without bound
// (libFuzzer's RSS limit) or send a reply that does not frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "board.h"
#include "debug_target.h"
#include "packet.h"
#include "stub.h"

namespace {

// Slices per resume before the fuzzer interrupts, and instructions in
// each: a continue runs a little, a step or a reverse command is one.
constexpr int SLICES_PER_RESUME = 4;
constexpr uint64_t SLICE = 200'000;
// Packets taken from one input: a long one is many sessions' worth.
constexpr size_t MOST_PACKETS = 64;

const vboard::Image &firmware() {
    static const vboard::Image image = vboard::Image::load(FIRMWARE_DIR "/firmware.elf");
    return image;
}

void run_while_resumed(vboard::BoardTarget &target, vboard::gdb::Stub &stub) {
    for (int slice = 0; slice < SLICES_PER_RESUME && stub.running(); ++slice) {
        if (target.run(SLICE) == vboard::Progress::HALTED) stub.stopped(target.stop());
    }
    if (stub.running()) stub.interrupt();
}

// As in the packet fuzzer: an odd first byte makes the rest packet
// payloads a line each, framed with right checksums, so that the stub
// sees far more whole packets than chance frames.
std::string wire_from(const uint8_t *data, size_t size) {
    if (size == 0) return {};
    std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    if (data[0] % 2 == 0) return std::string(rest);
    std::string wire;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        wire += vboard::gdb::frame(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vboard::Board::Options options;
    // Code a packet wrote and jumped to ends in a lockup, not in the budget.
    options.idle_limit = 1'000'000;
    vboard::Board board(firmware(), options);
    board.on_output([](std::string_view) {});
    board.on_notice([](const std::string &) {});
    vboard::BoardTarget target(board);
    target.reset(true);
    vboard::gdb::Stub stub(target, [](std::string_view payload) {
        if (payload.size() > 2 * vboard::gdb::MAX_PACKET_PAYLOAD) std::abort();
        (void)vboard::gdb::frame_compressed(payload);
    });
    vboard::gdb::PacketDecoder decoder;
    std::vector<vboard::gdb::PacketEvent> events;
    decoder.feed(wire_from(data, size), events);
    size_t packets = 0;
    for (const auto &event : events) {
        using Kind = vboard::gdb::PacketEvent::Kind;
        if (event.kind == Kind::PACKET) {
            if (++packets > MOST_PACKETS) break;
            const auto next = stub.handle(event.payload);
            if (next == vboard::gdb::Stub::Next::DETACH) target.detach();
            if (next == vboard::gdb::Stub::Next::CLOSE || next == vboard::gdb::Stub::Next::DETACH) break;
        } else if (event.kind == Kind::INTERRUPT) {
            stub.interrupt();
        } else if (event.kind == Kind::TOO_LONG) {
            stub.refuse_too_long();
        }
        run_while_resumed(target, stub);
    }
    return 0;
}
