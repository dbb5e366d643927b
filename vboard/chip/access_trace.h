// An access trace: every peripheral register access the board sees, and the
// firmware's data accesses inside the memory ranges it watches, in order,
// from the trace's start for as long as it lives. It must end before the
// board it records.
#pragma once

#include <vector>

#include "bus_access.h"

namespace vboard {

class Board;

class AccessTrace {
public:
    explicit AccessTrace(Board &board);
    ~AccessTrace();
    AccessTrace(const AccessTrace &) = delete;
    AccessTrace &operator=(const AccessTrace &) = delete;

    // What was recorded since the start or the last take().
    std::vector<BusAccess> take();

private:
    Board &board_;
    std::vector<BusAccess> accesses_;
};

}  // namespace vboard
