// The coverage tracefile of a run: where it goes and what it covers.
#pragma once

#include <functional>
#include <string>

#include "coverage.h"
#include "options.h"

namespace vboard {

// Where this run's coverage goes: --coverage FILE, or, with the
// environment's VBOARD_COVERAGE_DIR set (as make coverage sets it for the
// test suite), a file of this process's own in that directory; "" for none.
std::string coverage_destination(const ProgramOptions &options);

// Writes the tracefile for the image and the ELF files among the --load
// programs; "" when done, else what went wrong. A program without line
// tables is left out, told to notice.
std::string write_coverage(const Coverage &coverage, const ProgramOptions &options, const std::string &path,
                           const std::function<void(const std::string &)> &notice);

}  // namespace vboard
