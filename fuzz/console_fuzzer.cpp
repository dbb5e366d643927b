// The console on any byte stream, fed to the real image on a fresh board.
// Whatever is typed, the host does not crash, and the firmware either comes
// back to its prompt or the board reports a lockup; a run that does neither
// while the monitor's own code spins without output is a hang.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board.h"

namespace {

// Instructions per look at the board, and in all for one input: a dump of
// a dump of some 100 KiB fits, a longer one is given up on as still printing.
constexpr uint64_t SLICE = 1'000'000;
constexpr uint64_t BUDGET = 8'000'000;
// Endless work without I/O counts as a lockup well inside the budget.
constexpr uint64_t IDLE_LIMIT = 500'000;

// Times "." is typed to come back to the prompt.
constexpr int PROMPT_ROUNDS = 8;

const vboard::Image &firmware() {
    static const vboard::Image image = vboard::Image::load(FIRMWARE_DIR "/firmware.elf");
    return image;
}

[[noreturn]] void broken(vboard::Board &board, const std::string &what) {
    std::fprintf(stderr, "console: %s (pc 0x%08x, %llu instructions)\n", what.c_str(), board.pc(),
                 static_cast<unsigned long long>(board.instructions()));
    std::abort();
}

// What the firmware sent: how much, and the last few bytes.
struct Output {
    uint64_t bytes = 0;
    std::string tail;
    void take(std::string_view piece) {
        bytes += piece.size();
        tail += piece.substr(piece.size() > 64 ? piece.size() - 64 : 0);
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
};

enum class Settled { INPUT_WAIT, LOCKUP, STILL_BUSY };

Settled settle(vboard::Board &board, const Output &output) {
    for (uint64_t spent = 0; spent < BUDGET; spent += SLICE) {
        const uint64_t sent_before = output.bytes;
        switch (board.run(SLICE)) {
        case vboard::Board::Stop::INPUT_WAIT: return Settled::INPUT_WAIT;
        case vboard::Board::Stop::LOCKUP:
            if (board.lockup_reason().empty()) broken(board, "lockup without a reason");
            return Settled::LOCKUP;
        case vboard::Board::Stop::LIMIT:
            if (output.bytes != sent_before) continue;  // still printing
            // Code the input put into RAM may spin on a register for ever,
            // as it would on the chip; the monitor itself must not.
            if (board.pc() < vboard::Board::FLASH_BASE + vboard::Board::FLASH_SIZE) {
                broken(board, "the firmware neither waits for input nor reports a lockup");
            }
            return Settled::STILL_BUSY;
        case vboard::Board::Stop::OUTPUT_WAIT: continue;  // goes on once the output is taken
        case vboard::Board::Stop::REQUESTED:
        case vboard::Board::Stop::DEBUG:
        case vboard::Board::Stop::CHIP_RESET:
        case vboard::Board::Stop::EXIT: broken(board, "a run ended on a stop nobody asked for");
        }
    }
    return Settled::STILL_BUSY;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vboard::Board::Options options;
    options.idle_limit = IDLE_LIMIT;
    vboard::Board board(firmware(), options);
    Output output;
    board.on_output([&output](std::string_view piece) { output.take(piece); });
    board.on_notice([](const std::string &) {});
    if (settle(board, output) != Settled::INPUT_WAIT || output.tail != "monitor> ") {
        broken(board, "no prompt after reset");
    }
    board.type({reinterpret_cast<const char *>(data), size});
    if (settle(board, output) != Settled::INPUT_WAIT) {
        return 0;
    }
    // A line typed halfway ends; then each "." ends a modify walk that the
    // line may have started (at the prompt it is just an error). A walk
    // over the serial data register reads, and so takes, some of these
    // bytes itself, as on the chip: it leaves the register after a few.
    board.type("\r");
    for (int round = 0; round < PROMPT_ROUNDS; ++round) {
        if (settle(board, output) != Settled::INPUT_WAIT || output.tail.ends_with("monitor> ")) {
            return 0;
        }
        board.type(".\r");
    }
    broken(board, "no prompt at the end: ..." + output.tail);
}
