// Semihosting as a debug probe serves it on a Cortex-M part: the program
// runs BKPT 0xAB with an operation in r0 and its parameter (a value, or
// the address of a block of words) in r1, and finds the result in r0.
// The board serves it itself, debugger or not: console text, input, the
// time, the heap's place, files in one host directory, and the exit that
// ends the session with the program's status.
//
// Operation numbers and their blocks follow Arm's "Semihosting for AArch32
// and AArch64" (version 2.0) and QEMU's arm-semi implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "board.h"
#include "program_memory.h"
#include "sandbox_directory.h"

namespace vboard {

struct SemihostingOptions {
    // The program's standard streams: its output and errors, and where
    // its input comes from (a read gives 0 bytes at the end of it).
    std::function<void(std::string_view)> write_output;
    std::function<void(std::string_view)> write_error;
    std::function<size_t(std::span<uint8_t>)> read_input;
    // Whether the streams are a terminal, for SYS_ISTTY.
    bool interactive = false;
    // Files are opened only beneath this directory; empty for none.
    std::string root;
    // Where the free RAM for the program's heap begins.
    uint32_t heap_base = 0;
    // Board notices: refusals and operations not served.
    std::function<void(const std::string &)> notice;
};

class Semihosting {
public:
    static constexpr uint8_t BKPT_IMMEDIATE = 0xAB;

    // Throws std::runtime_error when the root directory cannot be opened.
    Semihosting(Board &board, SemihostingOptions options);
    ~Semihosting();
    Semihosting(const Semihosting &) = delete;
    Semihosting &operator=(const Semihosting &) = delete;

    // Serves the BKPT the core stopped on; one with another immediate is
    // left unserved.
    Board::Breakpoint serve(uint8_t immediate);
    // Sets the board to give its BKPTs to this server.
    void attach() {
        board_.serve_breakpoints([this](uint8_t immediate) { return serve(immediate); });
    }

    // Free RAM from the end of the highest image segment in SRAM, on an
    // 8-byte boundary as the procedure call standard keeps the stack.
    static uint32_t free_ram_start(std::span<const Image *const> images);

private:
    struct Handle;
    struct Call {
        uint32_t operation;
        uint32_t parameter;
    };

    Board::Breakpoint dispatch(const Call &call);
    // Each operation's result for r0.
    uint32_t write_character(uint32_t address);
    uint32_t write_string(uint32_t address);
    uint32_t read_character();
    uint32_t elapsed(uint32_t address);
    uint32_t heap_info(uint32_t address);
    uint32_t command_line(uint32_t address);
    Board::Breakpoint exit(uint32_t reason, uint32_t subcode);
    // Files (semihosting_files.cpp).
    uint32_t open(uint32_t block);
    uint32_t close(uint32_t block);
    uint32_t write(uint32_t block);
    uint32_t read(uint32_t block);
    uint32_t is_tty(uint32_t block);
    uint32_t seek(uint32_t block);
    uint32_t length(uint32_t block);
    uint32_t remove(uint32_t block);
    Handle *handle(uint32_t number);
    uint32_t add_handle(Handle handle);

    // A failed operation: errno for SYS_ERRNO, and the result (-1, or as
    // the operation says).
    uint32_t fail(int error, uint32_t result = UINT32_MAX);
    void refuse(std::string_view what, std::string_view name, const SandboxDirectory::Refusal &refusal);
    std::optional<std::vector<uint32_t>> block(uint32_t address, unsigned words);
    void not_served(uint32_t operation);

    Board &board_;
    SemihostingOptions options_;
    ProgramMemory memory_;
    SandboxDirectory root_;
    std::vector<std::unique_ptr<Handle>> handles_;
    int errno_ = 0;
    int64_t start_epoch_ns_ = 0;
    std::vector<uint32_t> told_not_served_;
};

}  // namespace vboard
