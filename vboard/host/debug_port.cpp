/*
 * Runs the core only while the server lets it, and reports a halted run back.
 */
#include "debug_port.h"

namespace vboard {

Progress GdbPort::run(uint64_t slice) {
    if (!server_.core_may_run()) return Progress::HALTED;
    const Progress progress = target_.run(slice);
    if (progress == Progress::HALTED) server_.core_stopped(target_.stop());
    return progress;
}

}  // namespace vboard
