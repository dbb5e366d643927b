/*
 * Turns one dot command into the same work the command line's subcommands do. The words fill a
 * private copy of the options, prepare() works out the image, output and stub from it, and the job
 * then runs on a session. Load, verify and save go through transfer_with, which uses the stub only
 * if one was prepared, while flash and erase set one up themselves. Errors leave as Failure for
 * the caller to report.
 */
#include "console_commands.h"

#include <cstdio>

#include "hex_text.h"
#include "flash_operations.h"
#include "prepare.h"
#include "stub_flash.h"
#include "stub_transfer.h"

namespace montool {

namespace {

// Numbers are read as hexadecimal even without a prefix, so "100" means 256.
uint32_t number_word(const std::string &word) {
    auto value = common::parse_hex_number(word);
    if (!value) throw Failure(ExitStatus::USAGE, "not a hexadecimal number: " + word);
    return *value;
}

// A transfer through the stub where the prepared work chose it; the
// console's session goes on with the monitor's commands afterwards.
void transfer_with(Session &session, const ToolOptions &options, const Prepared &prepared,
                   const std::function<void(Session &)> &job) {
    // No stub prepared means the job runs on the session's own transfer.
    if (prepared.stub.empty()) {
        job(session);
        return;
    }
    StubTransfer stub(session.line, prepared.stub, prepared.stub_address, options.subcommand != Subcommand::LOAD,
                      options.transfer_rate);
    // The same session in all but its transfer, so a job need not know which way its bytes travel.
    Session through_stub{session.line, stub, session.map, session.show_progress, session.quiet, session.report};
    job(through_stub);
    stub.finish();
}

}  // namespace

// The list must not be empty, as the first word is read unchecked; the console drops a lone dot
// before it gets here.
bool console_command(Session &session, const ToolOptions &options, const std::vector<std::string> &words) {
    const std::string &name = words[0];
    ToolOptions local = options;
    // Start and address options given for the tool itself must not leak into a dot command; a load
    // without ADDR would otherwise land at the earlier address.
    local.go = false;
    local.at.reset();
    if (name == "quit" || name == "q") return false;
    if (name == "help" || name == "h") {
        std::printf(".load FILE [ADDR]   load a program or data file (a raw binary needs ADDR)\n"
                    ".save ADDR LEN FILE save memory; the file's extension chooses bin, ihex or srec\n"
                    ".verify FILE [ADDR] compare a file with the target's memory\n"
                    ".flash FILE [ADDR]  program a file into the flash (a raw binary needs ADDR), verified\n"
                    ".erase ADDR LEN     erase whole sectors of the flash\n"
                    ".run ADDR [ARG]     call code with g and wait for it to return\n"
                    ".reset              restart the monitor (its q command)\n"
                    ".quit               leave (so does Ctrl-D); Ctrl-C leaves with status 130\n");
        return true;
    }
    // A wrong number of words matches no branch and falls through to the failure at the end, so
    // ".load" without a file is reported as incomplete.
    if ((name == "load" || name == "verify") && words.size() >= 2 && words.size() <= 3) {
        local.subcommand = name == "load" ? Subcommand::LOAD : Subcommand::VERIFY;
        local.file = words[1];
        if (words.size() == 3) local.at = number_word(words[2]);
        Prepared prepared = prepare(local);
        transfer_with(session, local, prepared, [&](Session &through) {
            if (local.subcommand == Subcommand::LOAD) load_image(through, prepared.image);
            else verify_image(through, prepared.image);
        });
        return true;
    }
    if ((name == "flash" && words.size() >= 2 && words.size() <= 3) || (name == "erase" && words.size() == 3)) {
        local.subcommand = name == "flash" ? Subcommand::FLASH : Subcommand::ERASE;
        if (local.subcommand == Subcommand::FLASH) {
            local.file = words[1];
            if (words.size() == 3) local.at = number_word(words[2]);
            // Set whatever the tool's own options say, since the help text promises a verified
            // flash.
            local.verify = true;
        } else {
            local.address = number_word(words[1]);
            local.length = number_word(words[2]);
        }
        Prepared prepared = prepare(local);
        // Unlike transfer_with there is no way round the stub here, because StubFlash works
        // through it. It is therefore built first and finished last.
        StubTransfer stub(session.line, prepared.stub, prepared.stub_address, false, local.transfer_rate);
        Session through_stub{session.line, stub, session.map, session.show_progress, session.quiet, session.report};
        StubFlash flash(session.line, stub, prepared.flash_buffer);
        if (local.subcommand == Subcommand::FLASH) flash_image(through_stub, flash, prepared.image, true);
        else erase_sectors(through_stub, flash, local.address, local.length);
        stub.finish();
        return true;
    }
    if (name == "save" && words.size() == 4) {
        local.subcommand = Subcommand::SAVE;
        local.address = number_word(words[1]);
        local.length = number_word(words[2]);
        local.file = words[3];
        Prepared prepared = prepare(local);
        // The callback runs inside transfer_with, so capturing the local options and prepared
        // output by reference holds.
        transfer_with(session, local, prepared, [&](Session &through) {
            save_range(through, local.address, local.length, [&](const MemoryImage &image) {
                write_program(*prepared.output, save_format(local), image);
            });
        });
        return true;
    }
    if (name == "run" && words.size() >= 2 && words.size() <= 3) {
        uint32_t address = number_word(words[1]);
        check_entry(address);
        // A missing argument is passed as 0. A call that does not come back is only reported, and
        // the console stays open.
        if (!run_code(session, address, words.size() == 3 ? number_word(words[2]) : 0, wait_of(options))) {
            std::fprintf(stderr, "montool: no prompt after the call: the target is locked up or runs on\n");
        }
        return true;
    }
    if (name == "reset" && words.size() == 1) {
        // If the command is not accepted or no prompt follows, the monitor is brought back to a
        // known state by synchronising.
        if (!session.line.type_command("q") || !session.line.expect_prompt()) session.line.synchronise();
        return true;
    }
    // The console's loop prints a usage failure and carries on, so a mistyped command does not end
    // the session.
    throw Failure(ExitStatus::USAGE, "unknown or incomplete command ." + name + " (.help lists them)");
}

}  // namespace montool
