// "monitor ..." in GDB: commands of the board beyond the protocol's own.
// Their output goes back as console output packets, then OK.
#include <cstdio>

#include "packet.h"
#include "stub.h"

namespace vboard::gdb {

namespace {

// Sent whole by the help branch and kept in step with run_monitor_command by hand. Numbers typed
// for ADDR and VALUE are read as hexadecimal.
constexpr std::string_view HELP =
    "help                      this list\n"
    "reset                     reset the board; it starts from the reset vector at the next continue\n"
    "reset halt                the same: the core waits at the reset vector\n"
    "halt                      show where the core is halted\n"
    "stats                     instructions, console bytes, stack use\n"
    "trace on|off              peripheral accesses to the board's trace\n"
    "peek WIDTH ADDR           read 1, 2 or 4 bytes as the core would (side effects included)\n"
    "poke WIDTH ADDR VALUE     write 1, 2 or 4 bytes as the core would\n"
    "lockup                    why the core last locked up\n"
    "save-state FILE           write the board's whole state to FILE (not over a file that exists)\n";

// Splits on spaces alone, and runs of spaces yield no empty words: " peek  4 20000000" gives
// "peek", "4" and "20000000", a blank line gives nothing. The words are views into line, so its
// buffer must outlive them.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        auto start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        auto end = line.find(' ');
        out.push_back(line.substr(0, end));
        // For the last word end is npos: substr above then took all that was left, and the whole
        // rest is removed here, which ends the loop.
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    return out;
}

// Yields a byte count of 1, 2 or 4 and nothing else; the alignment and mask arithmetic in peek and
// poke relies on it being a power of two.
std::optional<unsigned> parse_width(std::string_view text) {
    if (text == "1" || text == "b") return 1;
    if (text == "2" || text == "h") return 2;
    if (text == "4" || text == "w") return 4;
    return std::nullopt;
}

std::optional<uint32_t> parse_number(std::string_view text) {
    // The prefix is optional and changes nothing: "10" and "0x10" both mean sixteen.
    if (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X") text.remove_prefix(2);
    return parse_hex32(text);
}

}  // namespace

// GDB sends the command text as hex digits. Text that does not decode gets an error reply and no
// OK, since run_monitor_command, which sends the OK, is not reached.
void Stub::monitor(std::string_view hex_command) {
    auto bytes = from_hex(hex_command);
    if (!bytes) {
        error(0x16);
        return;
    }
    // The view borrows from bytes, which stays alive until the command has run.
    run_monitor_command(std::string_view(reinterpret_cast<const char *>(bytes->data()), bytes->size()));
}

void Stub::monitor_output(std::string_view text) {
    // Hex keeps newlines and framing characters such as '#' out of the packet, at two digits for
    // each character of text.
    send_("O" + to_hex(text));
}

// Each branch sends its text first and then falls through to the one ok() at the end, so a usage
// message or an unknown command still completes the request for GDB. A blank line counts as help.
void Stub::run_monitor_command(std::string_view line) {
    auto argv = words(line);
    if (argv.empty() || argv[0] == "help") {
        monitor_output(HELP);
    } else if (argv[0] == "reset" && (argv.size() == 1 || (argv.size() == 2 && argv[1] == "halt"))) {
        // All-stop: GDB holds the core until it continues, so both forms
        // leave it at the reset vector.
        target_.reset(true);
        // The stop recorded before the reset no longer describes the core.
        last_stop_ = {};
        monitor_output("reset, core at the reset vector\n");
    } else if (argv[0] == "halt" && argv.size() == 1) {
        char text[48];
        // A register that cannot be read shows as pc 0x00000000.
        std::snprintf(text, sizeof text, "halted at pc 0x%08x\n",
                      static_cast<unsigned>(target_.read_register(PC_REGISTER).value_or(0)));
        monitor_output(text);
    } else if (argv[0] == "stats" && argv.size() == 1) {
        monitor_output(target_.statistics());
    } else if (argv[0] == "trace" && argv.size() == 2 && (argv[1] == "on" || argv[1] == "off")) {
        target_.set_trace(argv[1] == "on");
        monitor_output(argv[1] == "on" ? "trace on\n" : "trace off\n");
    } else if (argv[0] == "peek") {
        // Only spaces can precede the first word, so find hits the command itself; monitor_peek
        // splits the remainder again.
        monitor_peek(line.substr(line.find("peek") + 4));
    } else if (argv[0] == "poke") {
        monitor_poke(line.substr(line.find("poke") + 4));
    } else if (argv[0] == "save-state" && argv.size() >= 2) {
        // The rest of the line is the name, spaces and all.
        std::string_view path = line.substr(line.find("save-state") + 10);
        // The check for two words guarantees a character other than a space here; without it
        // find_first_not_of could return npos and remove_prefix would run past the end.
        // "save-state  my board" gives "my board".
        path.remove_prefix(path.find_first_not_of(' '));
        const std::string error = target_.save_state(std::string(path));
        // An empty string from save_state means success; otherwise it is the message to show.
        monitor_output(error.empty() ? "state saved to " + std::string(path) + "\n" : error + "\n");
    } else if (argv[0] == "lockup" && argv.size() == 1) {
        std::string reason = target_.lockup_reason();
        monitor_output(reason.empty() ? "no lockup\n" : reason + "\n");
    } else {
        // The text says what is wrong; an error reply on top would only make
        // GDB add "Protocol error with Rcmd", which blames the connection.
        monitor_output("unknown monitor command; \"monitor help\" lists them\n");
    }
    ok();
}

void Stub::monitor_peek(std::string_view arguments) {
    auto argv = words(arguments);
    // Each step parses only if the one before succeeded, so the single test of address covers the
    // word count, the width and the number, and width holds a value after it.
    auto width = argv.size() == 2 ? parse_width(argv[0]) : std::nullopt;
    auto address = width ? parse_number(argv[1]) : std::nullopt;
    if (!address) {
        monitor_output("usage: peek 1|2|4 ADDR\n");
        return;
    }
    // Clears the low address bits so that the access is aligned: width 4 masks with ~3, and
    // 0x20000003 is read at 0x20000000.
    auto value = target_.bus_read(*address & ~(*width - 1), *width);
    char text[64];
    if (value) {
        // Pads the value to two digits a byte, so a halfword of 0xff prints as 0x00ff.
        std::snprintf(text, sizeof text, "0x%08x: 0x%0*x\n", static_cast<unsigned>(*address & ~(*width - 1)),
                      static_cast<int>(*width * 2), static_cast<unsigned>(*value));
    } else {
        std::snprintf(text, sizeof text, "0x%08x: bus fault\n", static_cast<unsigned>(*address));
    }
    monitor_output(text);
}

void Stub::monitor_poke(std::string_view arguments) {
    auto argv = words(arguments);
    auto width = argv.size() == 3 ? parse_width(argv[0]) : std::nullopt;
    auto address = width ? parse_number(argv[1]) : std::nullopt;
    // The same chain as in monitor_peek, one link longer: a value here implies a width and an
    // address too.
    auto value = address ? parse_number(argv[2]) : std::nullopt;
    if (!value) {
        monitor_output("usage: poke 1|2|4 ADDR VALUE\n");
        return;
    }
    uint32_t aligned = *address & ~(*width - 1);
    // Keeps the low bytes that fit: 0x1234 at width 1 becomes 0x34. Width 4 is set apart because
    // shifting a 32-bit 1 by 32 is undefined.
    uint32_t masked = *width == 4 ? *value : *value & ((1u << (8 * *width)) - 1);
    char text[64];
    if (target_.bus_write(aligned, *width, masked)) {
        // Shows the address and value actually written, after rounding and masking, which may
        // differ from what was typed.
        std::snprintf(text, sizeof text, "0x%08x <- 0x%0*x\n", static_cast<unsigned>(aligned),
                      static_cast<int>(*width * 2), static_cast<unsigned>(masked));
    } else {
        std::snprintf(text, sizeof text, "0x%08x: bus fault\n", static_cast<unsigned>(aligned));
    }
    monitor_output(text);
}

}  // namespace vboard::gdb
