// What the subcommands do once the monitor answers: load, save, verify, run
// and exec, each on a session with the monitor.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "memory_image.h"
#include "memory_map.h"
#include "monitor_line.h"
#include "memory_image.h"
#include "report.h"
#include "transfer.h"

namespace montool {

struct Session {
    MonitorLine &line;
    Transfer &transfer;
    const MemoryMap &map;
    bool show_progress;
    bool quiet;  // no summary on standard error (--json)
    Report &report;
};

// Refuses, before anything is sent, an image the monitor cannot write.
void check_writable(const MemoryMap &map, const MemoryImage &image, const std::string &source);
void check_readable(const MemoryMap &map, uint32_t address, uint64_t length);

void load_image(Session &session, const MemoryImage &image);
// Reads back and compares; throws FAILED naming the first address that differs.
void verify_image(Session &session, const MemoryImage &image);
// Reads the range and hands it to `keep` (which writes the file) before the
// summary, so that a save whose file fails is never reported as saved.
void save_range(Session &session, uint32_t address, uint32_t length,
                const std::function<void(const MemoryImage &)> &keep);

// Calls code with g. Returns whether the monitor's prompt came back within
// `wait`; without a wait it does not look.
bool run_code(Session &session, uint32_t address, uint32_t argument, std::optional<std::chrono::milliseconds> wait);
// Types each line and returns what the monitor printed after its echo, up
// to its next prompt.
std::string exec_line(Session &session, const std::string &text, std::chrono::milliseconds wait);
// Over-long lines are refused before any is sent.
void check_line(const std::string &text);

}  // namespace montool
