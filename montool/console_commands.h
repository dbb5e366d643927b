// The console's dot commands: the subcommands' work, typed at the console,
// with the same checks before anything is sent.
#pragma once

#include <string>
#include <vector>

#include "operations.h"
#include "subcommands.h"

namespace montool {

// Runs one dot command (its words without the dot); false to leave.
bool console_command(Session &session, const ToolOptions &options, const std::vector<std::string> &words);

}  // namespace montool
