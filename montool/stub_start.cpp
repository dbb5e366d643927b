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

std::vector<uint8_t> image_of(const StubImages &images) {
    std::vector<uint8_t> image = images.stub;
    image.resize(padded(image.size()), 0);
    return image;
}

// The walk's line for the unit at `address`: the value it holds now.
std::optional<uint32_t> walk_prompt(MonitorLine &line, uint32_t address) {
    if (!line.expect(common::hex_digits(address, 8) + ": ")) return std::nullopt;
    auto digits = line.read_exactly(8);
    if (!digits || !line.expect(MonitorLine::WALK_PROMPT_END)) return std::nullopt;
    return common::parse_hex(*digits);
}

// One modify walk from word `done` on, which it moves on past each word
// written; true once all are and the walk has ended at the prompt. The
// unit after the last is the check word's place, which the bootstrap fills
// anyway, so the walk can show it and end there: a last word written by
// itself would cost a command line of its own. Each answer ends with NUL,
// which the monitor takes as a line end and echoes as one byte where Enter
// echoes two; a word that already holds its value is passed over.
bool walk(MonitorLine &line, uint32_t address, std::span<const uint32_t> words, size_t &done) {
    uint32_t at = address + static_cast<uint32_t>(4 * done);
    if (!line.type_command("mw " + common::hex_digits(at, 1))) return false;
    for (;; at += 4) {
        auto shown = walk_prompt(line, at);
        if (!shown) break;
        if (done == words.size()) {
            const std::string end(".\0", 2);
            line.send_raw(end);
            if (line.expect(end) && line.expect_prompt()) return true;
            break;
        }
        std::string answer = *shown == words[done] ? "" : common::hex_digits(words[done], 1);
        answer += '\0';
        line.send_raw(answer);
        if (!line.expect(answer)) break;
        ++done;
    }
    line.synchronise();
    return false;
}

// The walk gives up on a word whose echo comes back damaged; on a line that
// loses that much, the stub is what gets a transfer through at all, so the
// walk starts again where it failed, with more patience than for a
// payload's words: each try costs only a command line and a word.
constexpr unsigned BOOTSTRAP_PATIENCE = 4;

void write_bootstrap(MonitorLine &line, uint32_t address, std::span<const uint8_t> bytes) {
    std::vector<uint32_t> words(bytes.size() / 4);
    for (size_t i = 0; i < words.size(); ++i) {
        words[i] = little_endian_word({reinterpret_cast<const char *>(bytes.data() + 4 * i), 4});
    }
    size_t done = 0;
    for (unsigned failures = 0;;) {
        const size_t before = done;
        if (walk(line, address, words, done)) return;
        line.count_resend();
        failures = done == before ? failures + 1 : 0;
        const unsigned allowed = BOOTSTRAP_PATIENCE * (line.settings().retries + 1);
        if (failures >= allowed) {
            throw Failure(ExitStatus::FAILED, "writing the loader's bootstrap at " + common::hex32(address) +
                                                  " failed " + std::to_string(allowed) + " times; giving up");
        }
    }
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
    // The bootstrap's argument: how many bytes it takes.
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
// through at all, so its words are written again from the start (those in
// place already are passed over).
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

size_t StubImages::piece_without_decoder() const {
    for (size_t at = 0; at + 4 <= piece.size(); at += 4) {
        if (little_endian_word(std::string_view(reinterpret_cast<const char *>(piece.data() + at), 4)) == PACKING_MARK) {
            return at;
        }
    }
    return piece.size();
}

size_t StubImages::decoder_bytes() const {
    if (piece_without_decoder() == piece.size()) return 0;
    return piece_always ? piece.size() - piece_without_decoder() : piece.size();
}

std::vector<uint8_t> StubImages::piece_to_send(bool packing) const {
    if (packing && decoder_bytes() != 0) return piece;
    if (!piece_always) return {};
    return {piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(piece_without_decoder())};
}

StubLayout stub_layout(const StubImages &images, uint32_t address, bool packing) {
    StubLayout layout{};
    layout.bootstrap = address;
    layout.image = address + padded(images.bootstrap.size()) + CRC_BYTES;
    layout.work_area = layout.image + padded(images.stub.size());
    layout.piece = layout.work_area + LINK_BYTES + (packing ? INFLATE_TABLE_BYTES : 0);
    layout.end = layout.piece + padded(images.piece_to_send(packing).size());
    return layout;
}

uint32_t stub_footprint(const StubImages &images, bool with_decoder) {
    StubLayout layout = stub_layout(images, 0, with_decoder);
    return layout.end;
}

uint32_t start_stub(MonitorLine &line, CommandTransfer &commands, const StubImages &images, uint32_t address) {
    const std::vector<uint8_t> image = image_of(images);
    const StubLayout layout = stub_layout(images, address, false);
    unsigned boots = 0;
    if (!images.bootstrap.empty()) {
        std::vector<uint8_t> bootstrap = images.bootstrap;
        bootstrap.resize(padded(bootstrap.size()), 0);
        write_bootstrap(line, address, bootstrap);
        for (; boots < BOOT_ATTEMPTS; ++boots) {
            if (auto reload = boot(line, image, address)) return *reload;
        }
    }
    write_patiently(line, commands, layout.image, image);
    for (unsigned failures = boots;; ++failures) {
        if (call(line, layout.image + MONITOR_ENTRY, layout.work_area)) {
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
