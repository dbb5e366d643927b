#include "subcommands.h"

#include <unistd.h>

#include <cstdio>

#include "command_transfer.h"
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

// Everything that can be refused is refused before the monitor is reached.
struct Prepared {
    MemoryImage image;
    std::optional<uint32_t> go_address;
};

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
        if (options.format == FileFormat::ELF) throw Failure(ExitStatus::USAGE, "save: formats are bin, ihex and srec");
        break;
    case Subcommand::RUN: check_entry(options.address); break;
    case Subcommand::EXEC:
        for (const auto &text : options.lines) check_line(text);
        break;
    case Subcommand::CONSOLE: break;
    }
    return prepared;
}

bool console_command(Session &session, const ToolOptions &options, const std::vector<std::string> &words);

void run_subcommand(Session &session, const ToolOptions &options, const Prepared &prepared, Connection &connection,
                    const InterruptSignals &signals) {
    switch (options.subcommand) {
    case Subcommand::LOAD:
        load_image(session, prepared.image);
        if (options.verify) verify_image(session, prepared.image);
        if (prepared.go_address && !run_code(session, *prepared.go_address, options.go_argument, wait_of(options))) {
            throw Failure(ExitStatus::LOCKED_UP, "no prompt after the call at " + hex32(*prepared.go_address) +
                                                     ": the target is locked up or runs on");
        }
        break;
    case Subcommand::VERIFY: verify_image(session, prepared.image); break;
    case Subcommand::SAVE: {
        MemoryImage image = save_range(session, options.address, options.length);
        FileFormat format = options.format.value_or(guess_format(options.file, {}));
        write_program(options.file, format == FileFormat::ELF ? FileFormat::BINARY : format, image);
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
        FileFormat format = guess_format(local.file, {});
        write_program(local.file, format == FileFormat::ELF ? FileFormat::BINARY : format, image);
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
        Session session{connection->line(), commands, options.map,
                        !options.json && ::isatty(STDERR_FILENO) != 0, options.json, report};
        run_subcommand(session, options, prepared, *connection, signals);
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
