#include "stub_start.h"

#include "exit_status.h"
#include "hex_text.h"
#include "stub_frames.h"

namespace montool {

namespace {

using namespace stub_protocol;

// Raw images that fail before the stub goes by commands instead: a try
// costs a fraction of a second, the commands many times that, and on a line
// that loses the monitor's output most tries fail on an echo or the hello,
// not on the image.
constexpr unsigned BOOT_ATTEMPTS = 4;

uint32_t padded(size_t size) { return static_cast<uint32_t>((size + 3) & ~size_t{3}); }

std::string hello_text() {
    return {static_cast<char>(HELLO), static_cast<char>(HELLO >> 8), static_cast<char>(HELLO >> 16),
            static_cast<char>(HELLO >> 24)};
}

// The stub's hello, and the reload that follows it.
std::optional<uint32_t> hello(MonitorLine &line, size_t after) {
    auto said = line.read_exactly(HELLO_BYTES, after);
    if (!said || said->substr(0, 4) != hello_text()) return std::nullopt;
    return static_cast<uint8_t>((*said)[4]) | static_cast<uint32_t>(static_cast<uint8_t>((*said)[5])) << 8;
}

std::vector<uint8_t> image_of(const StubImages &images, bool with_decoder) {
    std::vector<uint8_t> image = images.stub;
    if (!with_decoder) image.resize(images.without_decoder());
    image.resize(padded(image.size()), 0);
    return image;
}

// Calls code at `entry` with `argument`; false when g did not run.
bool call(MonitorLine &line, uint32_t entry, uint32_t argument) {
    auto typed = line.type_line("g " + common::hex_digits(entry | 1, 1) + " " + common::hex_digits(argument, 1));
    if (typed == MonitorLine::Typed::UNCERTAIN) line.synchronise(ExitStatus::LOCKED_UP, true);
    return typed == MonitorLine::Typed::DONE;
}

// Whatever ran (a bootstrap still waiting for bytes, a stub whose hello was
// damaged, or the monitor) is brought back to the monitor's prompt: zeros,
// never a sync byte, finish the bootstrap's image so that its check fails.
void back_to_monitor(MonitorLine &line, size_t image_bytes) {
    line.send_raw(std::string(image_bytes, '\0'));
    line.synchronise(ExitStatus::LOCKED_UP, true);
}

std::optional<uint32_t> boot(MonitorLine &line, const std::vector<uint8_t> &image, uint32_t address) {
    std::string frame = boot_frame(image);
    auto typed = line.type_call("g " + common::hex_digits(address | 1, 1) + " " +
                                common::hex_digits(static_cast<uint32_t>(frame.size()), 1));
    if (typed == MonitorLine::Typed::CANCELLED) return std::nullopt;
    if (typed == MonitorLine::Typed::UNCERTAIN) {
        // The bootstrap may be running and would take a cancel line for its
        // image; zeros serve both it and a monitor that never saw Enter.
        back_to_monitor(line, frame.size());
        return std::nullopt;
    }
    line.send_raw(frame);
    auto reload = hello(line, frame.size());
    if (!reload) back_to_monitor(line, frame.size());
    return reload;
}

// The monitor's walks give up on a word whose echo keeps coming back
// damaged; on a line that loses that much, the stub is what gets a transfer
// through at all, so its few words are written again from the start.
void write_patiently(MonitorLine &line, CommandTransfer &commands, uint32_t address, std::span<const uint8_t> bytes) {
    for (unsigned attempt = 0;; ++attempt) {
        try {
            commands.write(address, bytes, nullptr);
            return;
        } catch (const Failure &failure) {
            if (failure.status() != ExitStatus::FAILED || attempt >= line.settings().retries) throw;
        }
    }
}

}  // namespace

size_t StubImages::without_decoder() const {
    for (size_t at = 0; at + 4 <= stub.size(); at += 4) {
        if (little_endian_word(std::string_view(reinterpret_cast<const char *>(stub.data() + at), 4)) == PACKING_MARK) {
            return at;
        }
    }
    return stub.size();
}

uint32_t stub_footprint(const StubImages &images, bool with_decoder) {
    const size_t image = with_decoder ? images.stub.size() : images.without_decoder();
    const uint32_t work_area = with_decoder ? WORK_AREA_BYTES : WORK_AREA_BYTES - INFLATE_TABLE_BYTES;
    return padded(images.bootstrap.size()) + padded(image) + CRC_BYTES + work_area;
}

uint32_t start_stub(MonitorLine &line, CommandTransfer &commands, const StubImages &images, uint32_t address,
                    bool with_decoder) {
    std::vector<uint8_t> image = image_of(images, with_decoder);
    uint32_t stub_at = address + padded(images.bootstrap.size());
    uint32_t work_area = stub_at + static_cast<uint32_t>(image.size()) + CRC_BYTES;
    unsigned boots = 0;
    if (!images.bootstrap.empty()) {
        std::vector<uint8_t> bootstrap = images.bootstrap;
        bootstrap.resize(padded(bootstrap.size()), 0);
        write_patiently(line, commands, address, bootstrap);
        for (; boots < BOOT_ATTEMPTS; ++boots) {
            if (auto reload = boot(line, image, address)) return *reload;
        }
    }
    write_patiently(line, commands, stub_at, image);
    for (unsigned failures = boots;; ++failures) {
        if (call(line, stub_at, work_area)) {
            if (auto reload = hello(line, 0)) return *reload;
            line.synchronise(ExitStatus::LOCKED_UP, true);
        }
        if (failures >= line.settings().retries) {
            throw Failure(ExitStatus::FAILED, "starting the stub at " + common::hex32(address) +
                                                  " through the loader stub failed " +
                                                  std::to_string(line.settings().retries + 1) + " times; giving up");
        }
    }
}

}  // namespace montool
