// vboard: boots a firmware image on the virtual board with its console on
// this terminal, on standard input and output, or on a pseudo-terminal.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "board.h"
#include "console_session.h"

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never leads to
// fclose on null.
struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};

// SIGINT, SIGTERM and SIGHUP arrive as a readable descriptor, so the
// session can finish cleanly: terminal mode restored, statistics printed.
int stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Blocking has to come with the descriptor: an unblocked signal would still take its default
    // action and end the process. A blocked one stays pending until it is read from the
    // descriptor.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    return signalfd(-1, &signals, SFD_CLOEXEC);
}

// Everything goes to standard error, because standard output carries console bytes only. The
// counters come from one statistics() call; the pin level is asked of the GPIO model separately.
void print_stats(vboard::Board &board, const char *line_end) {
    const vboard::Statistics stats = board.statistics();
    // uint64_t is unsigned long on some platforms, while %llu takes unsigned long long; a variadic
    // call does not convert, so the cast must be explicit.
    auto count = [](uint64_t value) { return static_cast<unsigned long long>(value); };
    std::fprintf(stderr, "vboard: instructions executed: %llu%s", count(stats.instructions), line_end);
    std::fprintf(stderr, "vboard: console bytes received: %llu, sent: %llu%s", count(stats.console.received),
                 count(stats.console.sent), line_end);
    std::fprintf(stderr, "vboard: console bytes lost to overrun: %llu, dropped with nobody listening: %llu%s",
                 count(stats.console.lost_to_overrun), count(stats.console.dropped), line_end);
    std::fprintf(stderr, "vboard: register accesses no register handles: %llu%s", count(stats.unhandled_accesses),
                 line_end);
    std::fprintf(stderr, "vboard: stack high-water mark: %u bytes%s", stats.stack_high_water, line_end);
    std::fprintf(stderr, "vboard: port F pin 3: %s%s",
                 vboard::level_name(board.gpio().pin_level(vboard::Gpio::PORT_F, 3)), line_end);
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Virtual board: runs a Cortex-M3 monitor image with its console on this terminal."};
    std::string image_path;
    std::string trace_path;
    bool use_pty = false;
    bool stats = false;
    vboard::Board::Options options;
    // The check covers only that the file exists; its contents are first looked at by
    // ElfImage::load, after parsing.
    app.add_option("image", image_path, "firmware ELF file")->required()->check(CLI::ExistingFile);
    app.add_option("--trace", trace_path,
                   "write every peripheral register access (and every store into flash) to FILE, one a line: "
                   "r|w, width in bytes, address, value, and 'unhandled' where no register answered")
        ->type_name("FILE");
    // Both bounds are inclusive and tested while parsing: 4000000 passes, 500000 is refused. The
    // lower bound also keeps zero away from the clock generator, which divides by this frequency
    // to get the PLL's wait.
    app.add_option("--crystal", options.crystal_hz, "main crystal frequency in Hz")
        ->type_name("HZ")
        ->default_val(options.crystal_hz)
        ->check(CLI::Range(1'000'000u, 48'000'000u));
    app.add_option("--external-ram", options.external_ram_bytes,
                   "map this many bytes of RAM at 0x60000000, as memory on the external bus")
        ->type_name("BYTES")
        ->check(CLI::Range(0u, vboard::Board::EXTERNAL_RAM_MAX));
    // Zero is refused. The default is whatever Board::Options holds, passed on so that the help
    // text shows it.
    app.add_option("--idle-limit", options.idle_limit,
                   "instructions without a peripheral access after which the firmware counts as hung")
        ->type_name("N")
        ->default_val(options.idle_limit)
        ->check(CLI::PositiveNumber);
    app.add_flag("--realtime", options.realtime,
                 "pace the serial line at the bit rate the firmware programmed; bytes that arrive while the "
                 "receive register is full are lost to an overrun");
    app.add_flag("--pty", use_pty,
                 "serve the console on a pseudo-terminal, whose path is printed on standard error, until "
                 "interrupted; terminal programs may attach, detach and attach again");
    app.add_flag("--stats", stats,
                 "at exit print instructions executed, console bytes received, sent, lost to overrun and "
                 "dropped, register accesses that no register handles, the stack's high-water mark and the "
                 "level of port F pin 3");
    app.footer(
        "Console: on a terminal, keys go to the serial line; Ctrl-T resets the board, Ctrl-] quits.\n"
        "With a pipe or file on standard input the board runs until the input is used up and the\n"
        "firmware waits for more. Standard output carries the console bytes only.\n"
        "Exit status: 0 at end of input, on quit or when interrupted; 3 when the core is locked up;\n"
        "1 when the image cannot be loaded.");
    // The macro returns from main by itself on a bad argument or on --help, so the code below runs
    // only with complete options.
    CLI11_PARSE(app, argc, argv);

    // Only standard input decides: with output redirected to a file but keys coming from a
    // terminal, the session is still interactive. With --pty the terminal is never put in raw
    // mode, so plain line ends do.
    const bool interactive = !use_pty && isatty(STDIN_FILENO);
    // In raw mode the terminal no longer turns LF into CR LF.
    const char *line_end = interactive ? "\r\n" : "\n";
    auto message = [line_end](const std::string &text) {
        std::fprintf(stderr, "vboard: %s%s", text.c_str(), line_end);
    };

    try {
        // A load that throws ends in the handler below with status 1, before the trace file is
        // opened, so an existing trace is not truncated.
        vboard::Board board(vboard::ElfImage::load(image_path), options);
        std::unique_ptr<std::FILE, FileCloser> trace;
        if (!trace_path.empty()) {
            trace.reset(std::fopen(trace_path.c_str(), "w"));
            if (!trace) {
                std::fprintf(stderr, "vboard: cannot write %s\n", trace_path.c_str());
                return 1;
            }
            // The callback only borrows the FILE pointer; trace owns it and closes it when the try
            // block is left. Without --trace no callback is installed.
            board.on_peripheral_access([file = trace.get()](const vboard::BusAccess &access) {
                std::fprintf(file, "%s\n", vboard::format_access(access).c_str());
            });
        }
        board.on_notice(message);

        // From here on a stop request waits in the descriptor until the session reads it, so one
        // that arrives while the console is being set up is kept.
        int stop_fd = stop_signals();
        int status;
        if (use_pty) {
            // The pseudo-terminal must live as long as the session, which reads and writes through
            // the same master descriptor. Its path is announced first, since a terminal program
            // needs it to attach.
            vboard::PseudoTerminal pty;
            message("console on " + pty.path());
            status = vboard::serve_console(board, {vboard::ConsoleKind::PTY, pty.master(), pty.master(), stop_fd},
                                           message);
        } else if (interactive) {
            // The object's scope is the raw mode's span: it is created before the first message,
            // which therefore needs CR LF, and destroyed when the session returns, before the
            // statistics.
            vboard::RawTerminal raw(STDIN_FILENO);
            message("console on this terminal; Ctrl-T resets the board, Ctrl-] quits");
            status = vboard::serve_console(
                board, {vboard::ConsoleKind::TERMINAL, STDIN_FILENO, STDOUT_FILENO, stop_fd}, message);
        } else {
            status = vboard::serve_console(board, {vboard::ConsoleKind::PIPE, STDIN_FILENO, STDOUT_FILENO, stop_fd},
                                           message);
        }
        // Reached only when the session returned normally; an exception skips the statistics.
        if (stats) {
            print_stats(board, line_end);
        }
        return status;
    } catch (const std::exception &error) {
        // A plain newline is enough: unwinding has destroyed any RawTerminal by now.
        std::fprintf(stderr, "vboard: %s\n", error.what());
        return 1;
    }
}
