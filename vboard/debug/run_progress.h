// How a slice of a run under a debugger ended: the debug target says it,
// and the console session, which drives the slices, acts on it.
#pragma once

namespace vboard {

enum class Progress {
    RUNNING,  // the slice was used up; more to run
    WAITING,  // the firmware waits for console input, or for its output to be taken
    HALTED,   // the debugger holds the core: it stopped for the debugger, or may not run yet
};

}  // namespace vboard
