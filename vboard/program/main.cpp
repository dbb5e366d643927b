// vboard: boots a firmware image on the virtual board with its console on
// this terminal, on standard input and output, or on a pseudo-terminal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "board.h"
#include "board_memory.h"
#include "board_waveforms.h"
#include "console_session.h"
#include "coverage_file.h"
#include "debug_port.h"
#include "vboard_exit_status.h"
#include "flash_file.h"
#include "options.h"
#include "pty_link.h"
#include "semihosting_streams.h"
#include "signal_watch.h"
#include "state_file.h"
#include "trace_writer.h"
#include "load_request.h"

namespace {

// A standard descriptor that is closed would be handed to the next file the
// board opens (the signal descriptor, the trace), which would then be taken
// for the console. Each closed one is held by /dev/null instead: a closed
// standard input reads as end of input.
struct StandardDescriptors {
    bool output_closed = false;
};

StandardDescriptors hold_standard_descriptors() {
    StandardDescriptors held;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) continue;
        int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
        if (fd == STDOUT_FILENO) held.output_closed = true;
    }
    return held;
}

// What --load refused, said in words a user can act on: a program linked
// for flash or for the external bus is read again as if those took one, to
// find where it was meant to go.
std::string where_it_was_linked_for(const std::string &path, vboard::Image::LoadOptions placing,
                                    const vboard::Board::Options &options) {
    vboard::Board::Options everything = options;
    everything.external_ram_bytes = vboard::Board::EXTERNAL_RAM_MAX;
    const auto memories = vboard::Board::image_memories(everything);
    placing.memories = memories;
    try {
        const vboard::Image image = vboard::Image::load(path, placing);
        const auto ram = vboard::Board::ram_memories(options);
        for (const auto &segment : image.segments()) {
            const uint64_t end = uint64_t{segment.address} + segment.bytes.size();
            bool in_ram = std::any_of(ram.begin(), ram.end(), [&](const vboard::Memory &memory) {
                return memory.contains(segment.address, end);
            });
            if (in_ram || segment.bytes.empty()) continue;
            const bool in_flash = std::any_of(memories.begin(), memories.end(), [&](const vboard::Memory &memory) {
                return memory.name == "flash" && memory.contains(segment.address, end);
            });
            if (in_flash) {
                return "; that is flash, which holds the firmware and takes no --load: link the program for SRAM, "
                       "0x1fff0000 up to the stack at 0x2000c000";
            }
            if (options.external_ram_bytes == 0) return "; that is the external bus, where --external-ram BYTES maps RAM";
            char end_text[16];
            std::snprintf(end_text, sizeof end_text, "0x%08llx", static_cast<unsigned long long>(end));
            return std::string("; --external-ram maps too little for it: it needs RAM up to ") + end_text;
        }
    } catch (const std::exception &) {
        // Not a place the board has at all: the message as it stands says it.
    }
    return "";
}

// Each program into RAM, in the order given, after reset and before the
// first instruction runs.
std::vector<vboard::Image> load_programs(vboard::Board &board, const std::vector<std::string> &loads,
                                         const vboard::Board::Options &options) {
    auto ram = vboard::Board::ram_memories(options);
    std::vector<vboard::Image> programs;
    for (const auto &text : loads) {
        auto request = vboard::parse_load_request(text);
        vboard::Image::LoadOptions placing;
        placing.address = request.address;
        placing.binary_default = std::nullopt;
        placing.memories = ram;
        try {
            programs.push_back(vboard::Image::load(request.path, placing));
        } catch (const vboard::ImageError &error) {
            throw vboard::ImageError(error.what() + where_it_was_linked_for(request.path, placing, options));
        }
        board.load(programs.back());
    }
    return programs;
}

// A file that is no firmware (a text file given by mistake, say) boots as
// the chip would boot it, into a lockup; a line first says what is wrong
// with its vector table, so that the lockup is no riddle.
void doubt_the_vector_table(vboard::Board &board, const vboard::ProgramOptions &options,
                            const vboard::MessageSink &message) {
    const auto sp = vboard::bus_peek(board, 0, 4), reset = vboard::bus_peek(board, 4, 4);
    auto in = [](const std::vector<vboard::Memory> &memories, uint32_t address) {
        return std::any_of(memories.begin(), memories.end(),
                           [address](const vboard::Memory &memory) { return memory.contains(address, address + 1); });
    };
    // The stack grows down from the initial sp, which may be just past the end of RAM.
    const bool sp_in_ram = sp && *sp != 0 && in(vboard::Board::ram_memories(options.board), *sp - 1);
    const bool reset_in_code = reset && (*reset & 1) && in(vboard::Board::image_memories(options.board), *reset & ~1u);
    if (sp_in_ram && reset_in_code) return;
    char words[96];
    std::snprintf(words, sizeof words, "initial sp 0x%08x, reset vector 0x%08x", sp.value_or(0), reset.value_or(0));
    message(options.image_path + ": its first words are no vector table (" + words +
            "); it boots as the chip would boot it");
}

void print_stats(vboard::Board &board, const char *line_end) {
    const vboard::Statistics stats = board.statistics();
    auto count = [](uint64_t value) { return static_cast<unsigned long long>(value); };
    std::fprintf(stderr, "vboard: instructions executed: %llu%s", count(stats.instructions), line_end);
    std::fprintf(stderr, "vboard: console bytes received: %llu, delivered to the firmware: %llu, sent: %llu%s",
                 count(stats.console.received), count(stats.console.delivered), count(stats.console.sent), line_end);
    std::fprintf(stderr,
                 "vboard: console bytes lost to overrun: %llu, to a reset: %llu, dropped with nobody listening: %llu%s",
                 count(stats.console.lost_to_overrun), count(stats.console.lost_to_reset), count(stats.console.dropped),
                 line_end);
    std::fprintf(stderr, "vboard: register accesses no register handles: %llu%s", count(stats.unhandled_accesses),
                 line_end);
    std::fprintf(stderr, "vboard: stack high-water mark: %u bytes%s", stats.stack_high_water, line_end);
    std::fprintf(stderr, "vboard: port F pin 3: %s%s",
                 vboard::level_name(board.gpio().pin_level(vboard::Gpio::PORT_F, 3)), line_end);
}

// A terminal whose foreground job this process is (not one started in the
// background of an interactive shell).
bool in_the_foreground(int fd) {
    return ::isatty(fd) && ::tcgetpgrp(fd) == ::getpgrp();
}

vboard::SessionOptions session_options(const vboard::ProgramOptions &options, vboard::ConsoleKind kind) {
    vboard::LockupAction fallback =
        kind == vboard::ConsoleKind::PIPE ? vboard::LockupAction::EXIT : vboard::LockupAction::WAIT;
    return {options.on_lockup.value_or(fallback), options.wait_client, options.quiet,
            {options.garble_received_every, options.drop_sent_every}};
}

int serve(vboard::Board &board, const vboard::ProgramOptions &options, int stop_fd, vboard::DebugPort *debug,
          const vboard::MessageSink &message) {
    using vboard::ConsoleKind;
    if (options.use_pty) {
        vboard::PseudoTerminal pty;
        std::optional<vboard::PtyLink> link;
        if (!options.pty_link.empty()) link.emplace(pty.path(), options.pty_link);
        message("console on " + pty.path() + (link ? " (" + options.pty_link + ")" : ""));
        // The board's own terminal keeps the reset and quit keys, but only
        // while the board is its foreground job: started with & from an
        // interactive shell, setting the terminal's mode (or reading it)
        // would stop the board with SIGTTOU at once.
        std::optional<vboard::RawTerminal> keys;
        if (in_the_foreground(STDIN_FILENO)) {
            keys.emplace(STDIN_FILENO, vboard::TerminalInput::KEYS);
            if (!options.quiet) message("this terminal keeps the keys: Ctrl-T for reset, Ctrl-] to quit");
        }
        return vboard::serve_console(board,
                                     {ConsoleKind::PTY, pty.master(), pty.master(), stop_fd,
                                      keys ? STDIN_FILENO : -1, debug},
                                     session_options(options, ConsoleKind::PTY), message);
    }
    if (::isatty(STDIN_FILENO)) {
        vboard::RawTerminal raw(STDIN_FILENO);
        if (!options.quiet) message("console on this terminal; Ctrl-T resets the board, Ctrl-] quits");
        return vboard::serve_console(board, {ConsoleKind::TERMINAL, STDIN_FILENO, STDOUT_FILENO, stop_fd, -1, debug},
                                     session_options(options, ConsoleKind::TERMINAL), message);
    }
    return vboard::serve_console(board, {ConsoleKind::PIPE, STDIN_FILENO, STDOUT_FILENO, stop_fd, -1, debug},
                                 session_options(options, ConsoleKind::PIPE), message);
}

bool finish_waveforms(vboard::BoardWaveforms &waveforms, const vboard::MessageSink &message) {
    try {
        waveforms.finish();
        return true;
    } catch (const std::runtime_error &error) {
        message(error.what());
        return false;
    }
}

}  // namespace

int main(int argc, char **argv) {
    const StandardDescriptors held = hold_standard_descriptors();
    vboard::CommandLine command_line = vboard::parse_command_line(argc, argv);
    if (!command_line.options) {
        return command_line.exit_status;
    }
    const vboard::ProgramOptions &options = *command_line.options;

    const bool interactive = !options.use_pty && isatty(STDIN_FILENO);
    // In raw mode the terminal no longer turns LF into CR LF.
    const char *line_end = interactive ? "\r\n" : "\n";
    auto message = [line_end](const std::string &text) {
        std::fprintf(stderr, "vboard: %s%s", text.c_str(), line_end);
    };
    if (held.output_closed && !options.use_pty) {
        message("standard output is closed; the console has nowhere to go");
        return vboard::EXIT_FAILED;
    }

    try {
        // SIGINT, SIGTERM and SIGHUP end the session cleanly (terminal mode
        // restored, link removed, statistics printed); a reader that goes
        // away is an output error.
        host_common::SignalWatch stop;
        auto memories = vboard::Board::image_memories(options.board);
        vboard::Image::LoadOptions placing;
        placing.memories = memories;
        vboard::Board board(vboard::Image::load(options.image_path, placing), options.board);
        std::optional<vboard::FlashFile> flash_file;
        if (!options.flash_path.empty()) flash_file.emplace(options.flash_path, board);
        doubt_the_vector_table(board, options, message);
        const std::vector<vboard::Image> programs = load_programs(board, options.loads, options.board);
        // Said before the run, not after it: the state would be lost.
        if (!options.save_state_path.empty() && ::access(options.save_state_path.c_str(), F_OK) == 0) {
            message("--save-state: " + options.save_state_path + " exists; nothing is written over it");
            return vboard::EXIT_FAILED;
        }
        if (!options.restore_state_path.empty()) {
            if (std::string error = vboard::restore_state(board, options.restore_state_path); !error.empty()) {
                message(error);
                return vboard::EXIT_FAILED;
            }
        }
        const std::string coverage_path = vboard::coverage_destination(options);
        std::optional<vboard::Coverage> coverage;
        if (!coverage_path.empty()) coverage.emplace(board);
        std::optional<vboard::SemihostingStreams> semihosting;
        if (options.semihosting.on) {
            // Refusals show even when quiet: the program was told no.
            semihosting.emplace(board, programs, options, !options.use_pty, message);
        }
        std::optional<vboard::TraceWriter> trace;
        if (!options.trace_path.empty()) {
            trace.emplace(options.trace_path, options.trace_polls);
            board.follow_instructions();
            board.on_peripheral_access([&trace, &board](const vboard::BusAccess &access) {
                const vboard::Core::Instruction at = board.current_instruction();
                trace->write(access, vboard::trace_details(board.register_name(access), at.address, at.number));
            });
        }
        board.on_notice([&](const std::string &text) {
            if (!options.quiet) message(text);
        });

        std::optional<vboard::BoardWaveforms> waveforms;
        if (!options.vcd_path.empty()) {
            // What the file leaves out is a loss, and shows even when quiet.
            waveforms.emplace(board, options.vcd_path, options.vcd_limit, message);
        }

        std::unique_ptr<vboard::GdbPort> debug;
        if (options.gdb_port >= 0) {
            debug = std::make_unique<vboard::GdbPort>(board, static_cast<uint16_t>(options.gdb_port),
                                                      options.gdb_wait, message, options.snapshot_memory);
            message("debug port on 127.0.0.1:" + std::to_string(debug->port()) +
                    (options.gdb_wait ? ", core held at reset until the debugger lets it run" : ""));
        }
        int status = serve(board, options, stop.fd(), debug.get(), message);
        if (flash_file) {
            // Also after a signal: the session ends the same way.
            if (std::string error = flash_file->save(true); !error.empty()) {
                message(error);
                if (status == vboard::EXIT_DONE) status = vboard::EXIT_FAILED;
            }
        }
        if (!options.save_state_path.empty()) {
            if (std::string error = vboard::save_state(board, options.save_state_path); !error.empty()) {
                message(error);
                if (status == vboard::EXIT_DONE) status = vboard::EXIT_FAILED;
            }
        }
        if (waveforms && !finish_waveforms(*waveforms, message) && status == vboard::EXIT_DONE) {
            status = vboard::EXIT_FAILED;
        }
        if (trace) {
            if (std::string error = trace->finish(); !error.empty()) {
                message(error);
                if (status == vboard::EXIT_DONE) status = vboard::EXIT_FAILED;
            }
        }
        if (coverage) {
            // Under make coverage (no --coverage) the tests' own output stays as it is.
            auto told = [&](const std::string &text) {
                if (!options.coverage_path.empty()) message(text);
            };
            if (std::string error = vboard::write_coverage(*coverage, options, coverage_path, told);
                !error.empty()) {
                message(error);
                if (status == vboard::EXIT_DONE) status = vboard::EXIT_FAILED;
            }
        }
        if (options.stats) {
            print_stats(board, line_end);
        }
        return status;
    } catch (const std::exception &error) {
        message(error.what());
        return vboard::EXIT_FAILED;
    }
}
