// Debian's gdb-multiarch in batch mode, as a user scripts a debugging
// session: the firmware's symbols, a connection to the board's debug port,
// then the commands in order. The caller waits on it with a time limit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "build_files.h"
#include "running_program.h"

namespace testing_support {

// image: the ELF file for the symbols, the shipped firmware when empty;
// target: "remote" or "extended-remote".
inline std::unique_ptr<RunningProgram> start_gdb_batch(const std::string &port,
                                                       const std::vector<std::string> &commands,
                                                       const std::string &image = "",
                                                       const std::string &target = "remote") {
    std::vector<std::string> argv = {GDB_PROGRAM, "-nx", "-batch", image.empty() ? firmware_path() : image,
                                     "-ex", "set confirm off", "-ex", "target " + target + " :" + port};
    for (const auto &command : commands) {
        argv.push_back("-ex");
        argv.push_back(command);
    }
    auto client = std::make_unique<RunningProgram>(argv);
    client->close_input();
    return client;
}

}  // namespace testing_support
