/*
 * Carries one parsed command line through to an exit code. run_tool prepares the input, opens the
 * connection, picks the stub or the monitor's own commands as the Transfer and bundles both into a
 * Session, which run_subcommand then dispatches on. Errors travel as exceptions: an inner handler
 * can still reach the stub, an outer one turns them into a status and a text, and the messages and
 * the JSON report are written after both, on success and failure alike. Where code on the target
 * is called after a load or a flash, the transfer is finished first.
 */
#include "subcommands.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "command_transfer.h"
#include "console_commands.h"
#include "prepare.h"
#include "stub_transfer.h"
#include "console.h"
#include "hex_text.h"
#include "interrupt.h"
#include "flash_operations.h"
#include "signal_watch.h"
#include "operations.h"
#include "stub_flash.h"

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
    case Subcommand::FLASH: return "flash";
    case Subcommand::ERASE: return "erase";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "";
}

// The monitor's whole answer to a line it does not take.
constexpr std::string_view MONITOR_REFUSAL = "error.\n";

// Standard output is the product: a reader that went away, or a full disk,
// fails the run with a message instead of passing for success.
void write_output(const std::string &text) {
    // The count fwrite returns is not looked at: a short write sets the stream's error flag, which
    // ferror still sees after the flush.
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        throw Failure(ExitStatus::FAILED, std::string("cannot write standard output: ") + std::strerror(errno));
    }
}

// Does nothing when prepared holds no go address. Callers finish the transfer first, so that the
// monitor is back at its prompt when the call is made.
void call_entry(Session &session, const ToolOptions &options, const Prepared &prepared) {
    if (prepared.go_address && !run_code(session, *prepared.go_address, options.go_argument, wait_of(options))) {
        throw Failure(ExitStatus::LOCKED_UP, "no prompt after the call at " + common::hex32(*prepared.go_address) +
                                                 ": the target is locked up or runs on");
    }
}

// The flash's work goes through the stub, which prepare() made sure of.
void run_flash(Session &session, const ToolOptions &options, const Prepared &prepared) {
    // A cast to a reference throws std::bad_cast if the session runs on CommandTransfer; run_tool
    // would report that as FAILED.
    auto &stub = dynamic_cast<StubTransfer &>(session.transfer);
    StubFlash flash(session.line, stub, prepared.flash_buffer);
    // An erase calls no code afterwards, so ending the stub is left to the finish() in run_tool.
    if (options.subcommand == Subcommand::ERASE) {
        erase_sectors(session, flash, options.address, options.length);
        return;
    }
    flash_image(session, flash, prepared.image, options.verify);
    // The monitor must have its prompt back before call_entry. run_tool calls finish() again once
    // this returns, so finish() has to bear a second call; the load below relies on that too.
    session.transfer.finish();
    call_entry(session, options, prepared);
}

void run_subcommand(Session &session, const ToolOptions &options, const Prepared &prepared, Connection &connection,
                    const host_common::SignalWatch &signals) {
    switch (options.subcommand) {
    case Subcommand::FLASH:
    case Subcommand::ERASE: run_flash(session, options, prepared); break;
    case Subcommand::LOAD:
        load_image(session, prepared.image);
        // Comes before finish(), so that the check still goes through the transfer that did the
        // load.
        if (options.verify) verify_image(session, prepared.image);
        session.transfer.finish();
        call_entry(session, options, prepared);
        break;
    case Subcommand::VERIFY: verify_image(session, prepared.image); break;
    case Subcommand::SAVE: {
        // Relies on prepare() having set prepared.output for a save: it is dereferenced here
        // without a test.
        save_range(session, options.address, options.length, [&](const MemoryImage &image) {
            write_program(*prepared.output, save_format(options), image);
        });
        break;
    }
    case Subcommand::RUN: {
        // Detached, wait is empty, and a false result from run_code is then no failure; only a
        // call that was given a time to return in can end as LOCKED_UP.
        auto wait = options.detach ? std::nullopt : std::optional(wait_of(options));
        if (!run_code(session, options.address, options.argument, wait) && wait) {
            throw Failure(ExitStatus::LOCKED_UP, "no prompt after the call at " + common::hex32(options.address) +
                                                     ": the target is locked up or runs on");
        }
        break;
    }
    case Subcommand::EXEC: {
        std::string output;
        for (const auto &text : options.lines) {
            std::string answer = exec_line(session, text, wait_of(options));
            // Added before the refusal test, so the refusal itself is part of the output: with two
            // lines, the second refused, the output is the first answer followed by "error.\n".
            // Only an answer equal to that text counts, not one that merely contains it.
            output += answer;
            // The monitor refused the line: a script must not go on as if
            // it had run. What came back so far is still the product.
            if (answer == MONITOR_REFUSAL) {
                if (options.json) session.report.text("output", output);
                else write_output(output);
                throw Failure(ExitStatus::FAILED, "the monitor answered \"error.\" to \"" + text + "\"");
            }
        }
        if (options.json) session.report.text("output", output);
        else write_output(output);
        break;
    }
    case Subcommand::CONSOLE: {
        Console console(connection.line(),
                        [&](const std::vector<std::string> &words) { return console_command(session, options, words); },
                        signals.fd(), [&connection] { return connection.board_locked_up(); });
        console.run();
        break;
    }
    }
}

}  // namespace

int run_tool(const ToolOptions &options) {
    Report report(command_name(options.subcommand));
    ExitStatus status = ExitStatus::DONE;
    std::string error;
    // Declared outside the try block so that it outlives the stub, which keeps a reference to its
    // line, and so that the code after a failure can still ask it about the board.
    std::unique_ptr<Connection> connection;
    std::optional<std::string> left_behind;
    try {
        host_common::SignalWatch signals;
        Prepared prepared = prepare(options);
        connection = std::make_unique<Connection>(options.connection, signals.fd());
        CommandTransfer commands(connection->line());
        std::unique_ptr<StubTransfer> stub;
        if (!prepared.stub.empty()) {
            // Reading must leave the target as it was; a load may use the room.
            stub = std::make_unique<StubTransfer>(connection->line(), prepared.stub, prepared.stub_address,
                                                  options.subcommand != Subcommand::LOAD, options.transfer_rate);
            stub->set_resume(options.resume);
        }
        // The two classes are siblings, so one arm is cast to the base to give the conditional a
        // common type.
        Transfer &transfer = stub ? static_cast<Transfer &>(*stub) : commands;
        report.text("method", stub ? "stub" : "commands");
        Session session{connection->line(), transfer, options.map,
                        !options.json && ::isatty(STDERR_FILENO) != 0, options.json, report};
        try {
            run_subcommand(session, options, prepared, *connection, signals);
            transfer.finish();
        } catch (const Failure &failure) {
            // Ctrl-C ends the tool at once: the stub is only told to end.
            if (stub && stopped_by_signal(failure.status())) left_behind = stub->stop_at_once();
            throw;
        }
        // StubTransfer's payload_sent() always holds a value, hence the bare dereference. A failed
        // load throws past this point and reports none of these figures.
        if (stub && options.subcommand == Subcommand::LOAD) {
            report.integer("payload_sent", *stub->payload_sent());
            report.integer("wire_sent", stub->wire_sent());
        }
        // Zero is the initial value of seconds, so a stub with no timed start adds none of the
        // three fields.
        if (stub && stub->start_figures().seconds > 0) {
            report.number("start_seconds", stub->start_figures().seconds);
            report.integer("start_sent", stub->start_figures().sent);
            report.integer("start_received", stub->start_figures().received);
        }
    } catch (const Failure &failure) {
        status = failure.status();
        error = failure.what();
        // A lock-up outranks the status the failure carried, even that of a stop signal, while the
        // error text stays that of the failure.
        if (connection && connection->board_locked_up()) status = ExitStatus::LOCKED_UP;
    } catch (const std::exception &failure) {
        status = ExitStatus::FAILED;
        error = failure.what();
    }
    if (connection && status != ExitStatus::DONE) {
        for (const auto &message : connection->board_messages()) std::fprintf(stderr, "%s\n", message.c_str());
    }
    if (!error.empty()) std::fprintf(stderr, "montool: %s\n", error.c_str());
    if (left_behind) std::fprintf(stderr, "montool: %s\n", left_behind->c_str());
    if (options.json) {
        std::printf("%s\n", report.json(status, error).c_str());
        // An earlier failure keeps its own status; only a run that was DONE so far turns into
        // FAILED because its report could not be written.
        if (std::fflush(stdout) != 0 && status == ExitStatus::DONE) {
            std::fprintf(stderr, "montool: cannot write standard output: %s\n", std::strerror(errno));
            status = ExitStatus::FAILED;
        }
    }
    return exit_code(status);
}

}  // namespace montool
