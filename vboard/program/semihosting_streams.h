// Semihosting for the vboard program: the program's standard streams on
// the host's (or the files the options name), its files beneath the
// directory given, its exit as the program's own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "board.h"
#include "options.h"
#include "semihosting.h"

namespace vboard {

class SemihostingStreams {
public:
    // Throws std::runtime_error naming the file that cannot be opened.
    // console_on_standard_input: the console reads standard input, so
    // the program's input comes from the input file or nowhere.
    SemihostingStreams(Board &board, std::span<const Image> programs, const ProgramOptions &options,
                       bool console_on_standard_input, std::function<void(const std::string &)> notice);
    ~SemihostingStreams();
    SemihostingStreams(const SemihostingStreams &) = delete;
    SemihostingStreams &operator=(const SemihostingStreams &) = delete;

private:
    void write(int fd, std::string_view bytes) const;
    size_t read(Board &board, std::span<uint8_t> bytes) const;

    UniqueFd output_;
    UniqueFd input_;
    int output_fd_;
    int error_fd_;
    int input_fd_ = -1;
    bool terminal_ = false;
    std::unique_ptr<Semihosting> server_;
};

}  // namespace vboard
