// montool: loads, saves, verifies and runs programs through the serial
// monitor, on a serial port or on a virtual board it starts itself.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <climits>
#include <filesystem>

#include "board_values.h"
#include "exit_status.h"
#include "hex_text.h"
#include "host_exit_status.h"
#include "subcommands.h"

namespace {

using montool::ExitStatus;

// The rates serial ports and their adapters offer.
constexpr unsigned BAUD_MIN = 300;
constexpr unsigned BAUD_MAX = 4'000'000;

// Ends in a heading because main appends the shared exit status table right behind it.
constexpr const char *FOOTER =
    "Addresses, lengths and arguments are hexadecimal, as at the monitor (a leading 0x is allowed); the\n"
    "values of --baud, --crystal, --external-ram, --timeout, --retries and --wait are decimal (the first\n"
    "three also as 0x hex, --external-ram with a K, M or G suffix, as the board takes them).\n"
    "Options after \"--\" go to the virtual board started by --board, e.g. -- --realtime.\n"
    "The tool's own options (--port, --board, --baud, ...) go before or after the subcommand;\n"
    "montool --help lists them.\n"
    "\n"
    "Exit status, the same as vboard's for the same causes:\n";

// One line on standard error, as every other error of the tool.
int usage_error(const std::string &what) {
    // `what` may quote the user's own words, so it is passed as an argument and not as the format,
    // where a percent sign would be interpreted.
    std::fprintf(stderr, "montool: %s; see montool --help\n", what.c_str());
    return montool::exit_code(ExitStatus::USAGE);
}

// Takes the directory from the running executable's link, so the companion files are found even
// when the tool was started through PATH or a symbolic link. If the link cannot be read, argv0
// serves instead; a bare name there has no directory, and the result is then relative to the
// current one.
std::string beside_program(const char *argv0, const char *name) {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) self = argv0;
    return (self.parent_path() / name).string();
}

// Hexadecimal option values, checked as CLI11 parses them.
void hex_option(CLI::App &app, const std::string &name, uint32_t &value, const std::string &help) {
    // The callback keeps a reference to `value`, which must therefore outlive the parse; `name` is
    // copied for the message. Text that is refused leaves `value` as it was, and an option not
    // given leaves its default in place.
    app.add_option_function<std::string>(
           name,
           [&value, name](const std::string &text) {
               auto number = common::parse_hex_number(text);
               if (!number) throw CLI::ValidationError(name, "not a hexadecimal number: " + text);
               value = *number;
           },
           help)
        ->type_name("HEX");
}

// --go [ARG] of the subcommands that put a program in place.
void add_go_option(CLI::App &sub, montool::ToolOptions &options) {
    // ARG is optional, and the callback sees empty text when it is left out: `go` is then set and
    // go_argument keeps its default.
    sub.add_option_function<std::string>(
           "--go",
           [&options](const std::string &text) {
               options.go = true;
               if (text.empty()) return;
               auto value = common::parse_hex_number(text);
               if (!value) throw CLI::ValidationError("--go", "not a hexadecimal number: " + text);
               options.go_argument = *value;
           },
           "call the entry point afterwards, with ARG in r0 (default 0)")
        ->expected(0, 1)
        ->type_name("[ARG]");
}

}  // namespace

// Splits off the board's arguments, lets CLI11 fill `options` and a few local strings, turns those
// strings into typed settings, and hands the lot to run_tool. The options bind references to these
// variables, so they have to be declared before the parse and stay alive through it.
int main(int argc, char **argv) {
    // Everything after "--" belongs to the board program.
    std::vector<std::string> own, board_options;
    // Only the first "--" divides the line; a later one goes to the board with the rest. CLI11
    // does not see the divider, so it cannot take what follows for positional arguments.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--") {
            board_options.assign(argv + i + 1, argv + argc);
            break;
        }
        own.push_back(argv[i]);
    }

    montool::ToolOptions options;
    auto &connection = options.connection;
    // Defaults go in before the parse, so that --vboard, --image and --stub simply overwrite them.
    connection.board_command.program = beside_program(argv[0], "vboard");
    connection.board_command.image = beside_program(argv[0], "firmware.elf");
    options.stub_path = beside_program(argv[0], "stub.bin");
    unsigned timeout_ms = 1000, retries = 5;
    // Read after the parse by the code the board uses, so that the tool
    // refuses what the board would, in the same words.
    std::string baud_text, crystal_text, external_ram_text;
    // An empty format_name means that --format was not given.
    std::string method = "auto", format_name;

    CLI::App app{"montool: loads, saves, verifies and runs programs through the serial monitor."};
    app.name("montool");
    app.footer(std::string(FOOTER) + std::string(host_common::EXIT_STATUS_TABLE));
    // Asking for the version ends the parse with an exception whose exit code is 0, which the
    // handler below tells apart from real errors.
    app.set_version_flag("--version", std::string("montool ") + MONTOOL_VERSION);
    // The subcommand is checked after the parse, so that an unknown option
    // or word is named as such rather than as a missing subcommand.
    app.require_subcommand(0, 1);
    // The tool's own options may also come after the subcommand
    // (montool load FILE --port P), as users write them.
    app.fallthrough();
    // The handle is kept because --board has to name the option it excludes.
    auto *port_option = app.add_option("--port", connection.port, "serial port of the board (a USB adapter, a pty)")
                            ->type_name("DEVICE");
    app.add_flag("--board", connection.board, "start the virtual board on a pty and use it")->excludes(port_option);
    app.add_option("--baud", baud_text,
                   "bit rate, " + std::to_string(BAUD_MIN) + " to " + std::to_string(BAUD_MAX) +
                       " (default 38400, or as --crystal gives)")
        ->type_name("BIT/S");
    // By this formula a crystal of 4000000 Hz gives 4000000 x 36 / 2 / 1875 = 38400, the same rate
    // as the default.
    app.add_option("--crystal", crystal_text,
                   "the board's crystal, 1000000 to 48000000 as the board takes it; the bit rate is HZ x 36 / 2 / "
                   "1875")
        ->type_name("HZ");
    app.add_option("--vboard", connection.board_command.program, "board program for --board")->type_name("PATH");
    app.add_option("--image", connection.board_command.image, "firmware for --board")->type_name("ELF");
    app.add_option("--external-ram", external_ram_text,
                   "bytes of RAM mapped at 0x60000000 (also given to the board that --board starts): whole 4 KiB "
                   "pages up to 512M, as the board takes them (65536, 0x10000 or 64K)")
        ->type_name("BYTES");
    // The range is checked within the parse, so a bad value ends in usage_error like an unknown
    // option.
    app.add_option("--timeout", timeout_ms, "milliseconds allowed beyond the line time of each answer")
        ->type_name("MS")
        ->check(CLI::Range(10u, 60'000u));
    app.add_option("--retries", retries, "times one line is sent again before the transfer fails")
        ->check(CLI::Range(0u, 100u));
    app.add_option("--method", method,
                   "transfer method: stub (a loader in RAM), commands (the monitor's own), or auto (the stub above "
                   "512 bytes)")
        ->check(CLI::IsMember({"auto", "stub", "commands"}));
    // The path alone cannot show whether the user chose it, since it starts with a default; the
    // callback runs only when the option is given and records that in stub_named.
    app.add_option("--stub", options.stub_path, "the loader stub's image (default: stub.bin beside montool)")
        ->type_name("FILE")
        ->each([&options](const std::string &) { options.stub_named = true; });
    app.add_option("--flash-stub", options.flash_stub_path,
                   "the loader stub's piece with the flash commands, for flash and erase (default: stub_flash.bin "
                   "beside the stub)")
        ->type_name("FILE");
    // Goes through its own callback instead of hex_option, so that stub_at is assigned only when
    // the user gives an address.
    auto *stub_at = app.add_option_function<std::string>(
        "--stub-at",
        [&options](const std::string &text) {
            auto value = common::parse_hex_number(text);
            if (!value) throw CLI::ValidationError("--stub-at", "not a hexadecimal number: " + text);
            options.stub_at = *value;
        },
        "RAM address for the loader stub (default: below the monitor's stack, or where the transfer leaves room)");
    stub_at->type_name("HEX");
    // The parser's empty result means text it could not read; "line" is a valid answer of its own
    // and must not end up here.
    auto *transfer_baud = app.add_option_function<std::string>(
        "--transfer-baud",
        [&options](const std::string &text) {
            auto rate = montool::parse_transfer_rate(text);
            if (!rate) throw CLI::ValidationError("--transfer-baud", "neither a bit rate nor 'line': " + text);
            options.transfer_rate = *rate;
        },
        "bit rate for transfers through the loader stub, or 'line' for the monitor's own (default 921600 where "
        "the board's clock gives it within 2.5 %, else the fastest standard rate it does)");
    transfer_baud->type_name("RATE|line");
    app.add_flag("--json", options.json, "print one JSON object with the result on standard output");

    // The subcommands below bind the same fields of `options`, such as file, address and
    // wait_seconds. That works because at most one subcommand is accepted per run; allowing two
    // would let them overwrite each other's values.
    auto *console = app.add_subcommand("console", "interactive session with line editing; .help lists local commands");
    auto *load = app.add_subcommand("load", "load a program or data file into RAM");
    load->add_option("file", options.file, "ELF, Intel HEX, S-record or raw binary file")->required();
    // hex_option needs a plain number to refer to, so the optional is given one now. It therefore
    // holds a value whether or not --at is used, and is emptied again after the parse when it was
    // not.
    hex_option(*load, "--at", options.at.emplace(), "load address (needed for a raw binary; moves other formats)");
    load->add_option("--format", format_name, "file format if not told by the file")
        ->check(CLI::IsMember({"elf", "ihex", "srec", "bin"}));
    load->add_flag("--verify", options.verify, "read the memory back and compare");
    load->add_flag("--resume", options.resume,
                   "send only the blocks whose CRC on the target differs, to go on after an interrupted load");
    add_go_option(*load, options);
    auto *save = app.add_subcommand("save", "save memory to a file");
    // Positionals are filled in the order they are declared, so a call reads: save 20000000 100
    // out.bin, with the length in hexadecimal.
    hex_option(*save, "address", options.address, "first address");
    hex_option(*save, "length", options.length, "bytes to save");
    save->add_option("file", options.file, "output file")->required();
    // The choices leave out elf, which the subcommands that read a file accept.
    save->add_option("--format", format_name, "bin, ihex or srec (default from the file name, else bin)")
        ->check(CLI::IsMember({"ihex", "srec", "bin"}));
    // hex_option returns nothing to chain on, so the options are looked up by name to make them
    // required.
    for (auto *sub : {save}) sub->get_option("address")->required(), sub->get_option("length")->required();
    auto *verify = app.add_subcommand("verify", "compare a file with the target's memory");
    verify->add_option("file", options.file, "ELF, Intel HEX, S-record or raw binary file")->required();
    hex_option(*verify, "--at", options.at.emplace(), "address (needed for a raw binary)");
    verify->add_option("--format", format_name, "file format if not told by the file")
        ->check(CLI::IsMember({"elf", "ihex", "srec", "bin"}));
    auto *run = app.add_subcommand("run", "call code with the monitor's g and wait for it to return");
    hex_option(*run, "address", options.address, "odd address of the Thumb code");
    run->get_option("address")->required();
    // Not marked as required, unlike the address, so r0 gets the default when it is left out.
    hex_option(*run, "argument", options.argument, "value for r0 (default 0)");
    run->add_flag("--detach", options.detach, "do not wait for the code to return");
    for (auto *sub : {load, run}) {
        sub->add_option("--wait", options.wait_seconds, "seconds to wait for called code to return (default 10)");
    }
    auto *flash = app.add_subcommand("flash", "program a file into the flash, sector by sector, through the loader stub");
    flash->add_option("file", options.file, "ELF, Intel HEX, S-record or raw binary file")->required();
    hex_option(*flash, "--at", options.at.emplace(), "flash address (needed for a raw binary; moves other formats)");
    flash->add_option("--format", format_name, "file format if not told by the file")
        ->check(CLI::IsMember({"elf", "ihex", "srec", "bin"}));
    flash->add_flag("--verify", options.verify, "compare each written sector by CRC on the target");
    add_go_option(*flash, options);
    flash->add_option("--wait", options.wait_seconds, "seconds to wait for called code to return (default 10)");
    // The range in this text is written out by hand and does not follow chip::MONITOR_SECTOR,
    // which refuse_flash checks against; a change to one needs the other.
    auto *erase = app.add_subcommand("erase", "erase whole sectors of the flash (never the monitor's, 0-3fff)");
    hex_option(*erase, "address", options.address, "first address of a sector");
    hex_option(*erase, "length", options.length, "bytes: whole sectors");
    for (auto *sub : {erase}) sub->get_option("address")->required(), sub->get_option("length")->required();
    auto *exec = app.add_subcommand("exec", "send monitor command lines and print what comes back");
    // Takes any number of arguments, so a command line that contains spaces has to be quoted to
    // stay one line.
    exec->add_option("lines", options.lines, "command lines, one an argument")->required();
    exec->add_option("--wait", options.wait_seconds, "seconds to wait for each line's prompt (default 10)");

    // The --at options set an optional only when given.
    bool load_at = false, verify_at = false;
    // The flags record that --at was given, which its value cannot show: address 0 is as valid as
    // any other.
    load->get_option("--at")->each([&](const std::string &) { load_at = true; });
    flash->get_option("--at")->each([&](const std::string &) { load_at = true; });
    verify->get_option("--at")->each([&](const std::string &) { verify_at = true; });

    try {
        // This overload of parse takes its arguments last first, so "load f --verify" is passed as
        // --verify, f, load. The program's name is not among them, because the loop above started
        // at 1.
        std::vector<std::string> reversed(own.rbegin(), own.rend());
        app.parse(reversed);
    } catch (const CLI::ParseError &error) {
        // --help and --version, on standard output with status 0.
        if (error.get_exit_code() == 0) return app.exit(error);
        return usage_error(error.what());
    }
    if (app.get_subcommands().empty()) {
        return usage_error("a subcommand is required: console, load, save, verify, run or exec");
    }
    // One pair of flags is enough for the three subcommands, since only the one that was chosen
    // can have set either.
    if (!load_at && !verify_at) options.at.reset();

    // A subcommand converts to true when it was parsed. At most one was, so the order of these
    // tests does not matter.
    if (*console) options.subcommand = montool::Subcommand::CONSOLE;
    if (*load) options.subcommand = montool::Subcommand::LOAD;
    if (*save) options.subcommand = montool::Subcommand::SAVE;
    if (*verify) options.subcommand = montool::Subcommand::VERIFY;
    if (*run) options.subcommand = montool::Subcommand::RUN;
    if (*exec) options.subcommand = montool::Subcommand::EXEC;
    if (*flash) options.subcommand = montool::Subcommand::FLASH;
    if (*erase) options.subcommand = montool::Subcommand::ERASE;
    // Without --format the field is left alone, and the format is told from the file.
    if (!format_name.empty()) options.format = montool::format_by_name(format_name);
    // IsMember has already refused other words, so the last branch is reached by "auto" alone.
    options.method = method == "commands" ? montool::Method::COMMANDS
                     : method == "stub"   ? montool::Method::STUB
                                          : montool::Method::AUTO;

    // Zero stands for "not given" in both. It cannot be mistaken for a rate, because --baud starts
    // at BAUD_MIN.
    unsigned baud = 0, crystal = 0;
    try {
        if (!baud_text.empty()) {
            baud = static_cast<unsigned>(common::number_in_range("--baud", baud_text, BAUD_MIN, BAUD_MAX, " bit/s"));
        }
        if (!crystal_text.empty()) crystal = common::crystal_hz(crystal_text);
        if (!external_ram_text.empty()) options.map.external_ram_bytes = common::external_ram_bytes(external_ram_text);
    } catch (const common::ValueError &error) {
        return usage_error(error.what());
    }
    // An explicit --baud wins over the rate the crystal implies: with --baud 9600 --crystal
    // 4000000 the line runs at 9600, while the board is still told its crystal below.
    connection.line.bit_rate = baud ? baud : crystal ? montool::bit_rate_for_crystal(crystal) : 38400;
    connection.line.slack = std::chrono::milliseconds(timeout_ms);
    connection.line.retries = retries;
    // Goes in front of what the user wrote after "--". The value is written as a plain decimal
    // number, however it was typed.
    if (crystal) board_options.insert(board_options.begin(), {"--crystal", std::to_string(crystal)});
    if (options.map.external_ram_bytes) {
        // Inserted at the front after the crystal, so the board sees --external-ram, then
        // --crystal, then the user's own options. 64K is passed on as 65536.
        board_options.insert(board_options.begin(), {"--external-ram", std::to_string(options.map.external_ram_bytes)});
    }
    // Copied last, once both insertions are done; an option added to board_options after this
    // would not reach the board.
    connection.board_command.options = board_options;
    return montool::run_tool(options);
}
