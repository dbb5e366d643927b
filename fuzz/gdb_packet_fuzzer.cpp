// Any bytes from a debugger: the packet decoder takes them apart and the
// stub answers every packet from a fake target, stopping the core again
// whenever a packet let it run. Nothing may crash, hang or read out of
// bounds; every reply must frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gdb_fake_target.h"
#include "packet.h"
#include "stub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    testing_support::FakeTarget target;
    vboard::gdb::Stub stub(target, [](std::string_view payload) {
        if (payload.size() > 2 * vboard::gdb::MAX_PACKET_PAYLOAD) std::abort();
        (void)vboard::gdb::frame_compressed(payload);
    });
    vboard::gdb::PacketDecoder decoder;
    std::vector<vboard::gdb::PacketEvent> events;
    // An even first byte: the rest goes to the decoder as it is. An odd one:
    // the rest is packet payloads a line each, framed with right checksums,
    // so that the stub sees far more than the few packets that chance frames.
    if (size > 0 && data[0] % 2 == 1) {
        std::string_view lines(reinterpret_cast<const char *>(data + 1), size - 1);
        std::string wire;
        while (!lines.empty()) {
            auto end = lines.find('\n');
            wire += vboard::gdb::frame(lines.substr(0, end));
            lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
        }
        decoder.feed(wire, events);
    } else if (size > 0) {
        decoder.feed(std::span(data + 1, size - 1), events);
    }
    for (const auto &event : events) {
        using Kind = vboard::gdb::PacketEvent::Kind;
        if (event.kind == Kind::PACKET) {
            stub.handle(event.payload);
        } else if (event.kind == Kind::INTERRUPT) {
            stub.interrupt();
        } else if (event.kind == Kind::TOO_LONG) {
            stub.refuse_too_long();
        }
        if (stub.running()) stub.stopped({});
    }
    return 0;
}
