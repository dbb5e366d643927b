#include "subcommands.h"

#include <unistd.h>

#include <cstdio>

#include <fstream>
#include <iterator>

#include "command_transfer.h"
#include "stub_transfer.h"
#include "console.h"
#include "hex_text.h"
#include "interrupt.h"
#include "operations.h"

namespace montool {

namespace {

const char *command_name(Subcommand subcommand) {
    switch (subcommand) {
    case Subcommand::CONSOLE: return "console";
    case Subcommand::LOAD: return "load";
    case Subcommand::SAVE: return "save";
    case Subcommand::VERIFY: return "verify";
    case Subcommand::RUN: return "run";
    case Subcommand::EXEC: return "exec";
    }
    return "";
}

std::chrono::milliseconds wait_of(const ToolOptions &options) {
    return std::chrono::milliseconds(static_cast<long>(options.wait_seconds * 1000));
}

void check_entry(uint32_t address) {
    if ((address & 1) == 0) {
        throw Failure(ExitStatus::USAGE, "call at " + hex32(address) +
                                             ": the core runs Thumb code only, so the address must be odd");
    }
}

// Transfers above this many bytes go through the loader stub unless told
// otherwise: below it, writing the stub costs more than it saves.
constexpr uint64_t STUB_FROM_BYTES = 512;

// A save's format: as given, else by the file's name, else raw binary.
FileFormat save_format(const ToolOptions &options) {
    FileFormat format = options.format.value_or(guess_format(options.file, {}));
    if (format == FileFormat::ELF) throw Failure(ExitStatus::USAGE, options.file + ": saves are bin, ihex or srec");
    return format;
}

// Everything that can be refused is refused before the monitor is reached.
struct Prepared {
    MemoryImage image;
    std::optional<uint32_t> go_address;
    std::vector<uint8_t> stub;  // empty: the monitor's commands
    uint32_t stub_address = 0;
};

std::vector<MemoryMap::Range> busy_ranges(const ToolOptions &options, const Prepared &prepared) {
    std::vector<MemoryMap::Range> busy;
    for (const auto &segment : prepared.image.segments) busy.push_back({segment.address, segment.end()});
    if (options.subcommand == Subcommand::SAVE) busy.push_back({options.address, uint64_t{options.address} + options.length});
    return busy;
}

void choose_method(const ToolOptions &options, Prepared &prepared) {
    bool transfers = options.subcommand == Subcommand::LOAD || options.subcommand == Subcommand::SAVE ||
                     options.subcommand == Subcommand::VERIFY;
    if (options.resume && options.method == Method::COMMANDS) {
        throw Failure(ExitStatus::USAGE, "--resume asks the loader stub for CRCs; it does not go with --method commands");
    }
    uint64_t bytes = options.subcommand == Subcommand::SAVE ? options.length : prepared.image.total_bytes();
    bool forced = options.method == Method::STUB || options.resume;
    if (!transfers || options.method == Method::COMMANDS || (!forced && bytes <= STUB_FROM_BYTES)) return;
    std::ifstream file(options.stub_path, std::ios::binary);
    std::vector<uint8_t> stub{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (stub.empty()) {
        if (forced) throw Failure(ExitStatus::USAGE, options.stub_path + ": no loader stub there (give --stub PATH)");
        return;
    }
    auto busy = busy_ranges(options, prepared);
    auto area = options.map.free_area(static_cast<uint32_t>(stub.size()), busy);
    if (options.stub_at) {
        uint64_t begin = *options.stub_at, end = begin + stub.size();
        if (auto why = options.map.refuse_write(*options.stub_at, stub.size())) {
            throw Failure(ExitStatus::USAGE, "--stub-at: " + *why);
        }
        for (const auto &range : busy) {
            if ((begin < range.end && range.begin < end) || *options.stub_at % 4 != 0) {
                throw Failure(ExitStatus::USAGE, "--stub-at: the stub needs a word-aligned place apart from the transfer");
            }
        }
        area = options.stub_at;
    }
    if (!area) {
        if (forced) throw Failure(ExitStatus::USAGE, "no room in RAM for the loader stub beside this transfer");
        return;
    }
    prepared.stub = std::move(stub);
    prepared.stub_address = *area;
}

Prepared prepare(const ToolOptions &options) {
    Prepared prepared;
    switch (options.subcommand) {
    case Subcommand::LOAD:
    case Subcommand::VERIFY:
        prepared.image = read_program(options.file, options.format, options.at);
        if (options.subcommand == Subcommand::LOAD) check_writable(options.map, prepared.image, options.file);
        for (const auto &segment : prepared.image.segments) {
            check_readable(options.map, segment.address, segment.bytes.size());
        }
        if (options.go) {
            if (!prepared.image.entry) {
                throw Failure(ExitStatus::USAGE, options.file + ": no entry point for --go; use run ADDR");
            }
            check_entry(*prepared.image.entry);
            prepared.go_address = prepared.image.entry;
        }
        break;
    case Subcommand::SAVE:
        if (options.length == 0) throw Failure(ExitStatus::USAGE, "save: the length is 0");
        check_readable(options.map, options.address, options.length);
        save_format(options);
        break;
    case Subcommand::RUN: check_entry(options.address); break;
    case Subcommand::EXEC:
        for (const auto &text : options.lines) check_line(text);
        break;
    case Subcommand::CONSOLE: break;
    }
    choose_method(options, prepared);
    return prepared;
}

bool console_command(Session &session, const ToolOptions &options, const std::vector<std::string> &words);

void run_subcommand(Session &session, const ToolOptions &options, const Prepared &prepared, Connection &connection,
                    const InterruptSignals &signals) {
    switch (options.subcommand) {
    case Subcommand::LOAD:
        load_image(session, prepared.image);
        if (options.verify) verify_image(session, prepared.image);
        session.transfer.finish();
        if (prepared.go_address && !run_code(session, *prepared.go_address, options.go_argument, wait_of(options))) {
            throw Failure(ExitStatus::LOCKED_UP, "no prompt after the call at " + hex32(*prepared.go_address) +
                                                     ": the target is locked up or runs on");
        }
        break;
    case Subcommand::VERIFY: verify_image(session, prepared.image); break;
    case Subcommand::SAVE: {
        MemoryImage image = save_range(session, options.address, options.length);
        write_program(options.file, save_format(options), image);
        break;
    }
    case Subcommand::RUN: {
        auto wait = options.detach ? std::nullopt : std::optional(wait_of(options));
        if (!run_code(session, options.address, options.argument, wait) && wait) {
            throw Failure(ExitStatus::LOCKED_UP, "no prompt after the call at " + hex32(options.address) +
                                                     ": the target is locked up or runs on");
        }
        break;
    }
    case Subcommand::EXEC: {
        std::string output;
        for (const auto &text : options.lines) output += exec_line(session, text, wait_of(options));
        if (options.json) session.report.text("output", output);
        else std::fwrite(output.data(), 1, output.size(), stdout);
        break;
    }
    case Subcommand::CONSOLE: {
        Console console(connection.line(),
                        [&](const std::vector<std::string> &words) { return console_command(session, options, words); },
                        signals.fd());
        console.run();
        break;
    }
    }
}

uint32_t number_word(const std::string &word) {
    auto value = parse_user_number(word);
    if (!value) throw Failure(ExitStatus::USAGE, "not a hexadecimal number: " + word);
    return *value;
}

// The console's dot commands, with the same checks as the subcommands.
bool console_command(Session &session, const ToolOptions &options, const std::vector<std::string> &words) {
    const std::string &name = words[0];
    ToolOptions local = options;
    local.go = false;
    local.at.reset();
    if (name == "quit" || name == "q") return false;
    if (name == "help" || name == "h") {
        std::printf(".load FILE [ADDR]   load a program or data file (a raw binary needs ADDR)\n"
                    ".save ADDR LEN FILE save memory; the file's extension chooses bin, ihex or srec\n"
                    ".verify FILE [ADDR] compare a file with the target's memory\n"
                    ".run ADDR [ARG]     call code with g and wait for it to return\n"
                    ".reset              restart the monitor (its q command)\n"
                    ".quit               leave (so does Ctrl-D); Ctrl-C leaves with status 130\n");
        return true;
    }
    if ((name == "load" || name == "verify") && words.size() >= 2 && words.size() <= 3) {
        local.subcommand = name == "load" ? Subcommand::LOAD : Subcommand::VERIFY;
        local.file = words[1];
        if (words.size() == 3) local.at = number_word(words[2]);
        Prepared prepared = prepare(local);
        if (local.subcommand == Subcommand::LOAD) load_image(session, prepared.image);
        else verify_image(session, prepared.image);
        return true;
    }
    if (name == "save" && words.size() == 4) {
        local.subcommand = Subcommand::SAVE;
        local.address = number_word(words[1]);
        local.length = number_word(words[2]);
        local.file = words[3];
        prepare(local);
        MemoryImage image = save_range(session, local.address, local.length);
        write_program(local.file, save_format(local), image);
        return true;
    }
    if (name == "run" && words.size() >= 2 && words.size() <= 3) {
        uint32_t address = number_word(words[1]);
        check_entry(address);
        if (!run_code(session, address, words.size() == 3 ? number_word(words[2]) : 0, wait_of(options))) {
            std::fprintf(stderr, "montool: no prompt after the call: the target is locked up or runs on\n");
        }
        return true;
    }
    if (name == "reset" && words.size() == 1) {
        if (!session.line.type_command("q") || !session.line.expect_prompt()) session.line.synchronise();
        return true;
    }
    throw Failure(ExitStatus::USAGE, "unknown or incomplete command ." + name + " (.help lists them)");
}

}  // namespace

int run_tool(const ToolOptions &options) {
    Report report(command_name(options.subcommand));
    ExitStatus status = ExitStatus::DONE;
    std::string error;
    std::unique_ptr<Connection> connection;
    try {
        InterruptSignals signals;
        Prepared prepared = prepare(options);
        connection = std::make_unique<Connection>(options.connection, signals.fd());
        CommandTransfer commands(connection->line());
        std::unique_ptr<StubTransfer> stub;
        if (!prepared.stub.empty()) {
            // Reading must leave the target as it was; a load may use the room.
            stub = std::make_unique<StubTransfer>(connection->line(), prepared.stub, prepared.stub_address,
                                                  options.subcommand != Subcommand::LOAD);
            stub->set_resume(options.resume);
        }
        Transfer &transfer = stub ? static_cast<Transfer &>(*stub) : commands;
        report.text("method", stub ? "stub" : "commands");
        Session session{connection->line(), transfer, options.map,
                        !options.json && ::isatty(STDERR_FILENO) != 0, options.json, report};
        run_subcommand(session, options, prepared, *connection, signals);
        transfer.finish();
        if (stub && options.subcommand == Subcommand::LOAD) report.integer("payload_sent", stub->payload_sent());
    } catch (const Failure &failure) {
        status = failure.status();
        error = failure.what();
        if (connection && connection->board_locked_up()) status = ExitStatus::LOCKED_UP;
    }
    if (connection && status != ExitStatus::DONE) {
        for (const auto &message : connection->board_messages()) std::fprintf(stderr, "%s\n", message.c_str());
    }
    if (!error.empty()) std::fprintf(stderr, "montool: %s\n", error.c_str());
    if (options.json) std::printf("%s\n", report.json(status, error).c_str());
    return exit_code(status);
}

}  // namespace montool
