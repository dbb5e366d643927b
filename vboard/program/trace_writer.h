// The --trace file: one line for each register access, or for each run of
// identical reads when polls are collapsed; write errors are kept so that
// the program can report them and fail.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "bus_access.h"
#include "options.h"

namespace vboard {

// What follows an access's four fields on its line: the register's name,
// if it has one, and the accessing instruction's address and number.
std::string trace_details(const std::string &register_name, uint32_t pc, uint64_t instruction);

class TraceWriter {
public:
    // Throws std::runtime_error naming the file when it cannot be opened.
    TraceWriter(const std::string &path, PollTrace polls);

    // details follow the access's own four fields on its line.
    void write(const BusAccess &access, std::string_view details);
    bool failed() const { return error_ != 0; }
    // Writes what is held back and flushes; "" when every line reached the
    // file, or what went wrong.
    std::string finish();

private:
    struct Closer {
        void operator()(std::FILE *file) const { std::fclose(file); }
    };
    void put(const BusAccess &access, std::string_view details, uint64_t count);
    void flush_run();

    std::string path_;
    PollTrace polls_;
    std::unique_ptr<std::FILE, Closer> file_;
    int error_ = 0;
    // The run of identical reads being collapsed: its first access, that
    // access's details and how many there were.
    BusAccess run_{};
    std::string run_details_;
    uint64_t run_count_ = 0;
};

}  // namespace vboard
