// The one result a subcommand gives: a summary on standard error for
// people, or with --json one object on standard output for programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exit_status.h"

namespace montool {

class Report {
public:
    explicit Report(std::string command) : command_(std::move(command)) {}

    void number(const std::string &key, double value);
    void integer(const std::string &key, uint64_t value);
    void text(const std::string &key, const std::string &value);
    void flag(const std::string &key, bool value);
    bool has(const std::string &key) const;
    // The whole result as one JSON object, with "status" and, for a
    // failure, "error".
    std::string json(ExitStatus status, const std::string &error) const;

private:
    std::string command_;
    std::vector<std::pair<std::string, std::string>> fields_;  // key, JSON value
};

std::string json_string(const std::string &text);

}  // namespace montool
