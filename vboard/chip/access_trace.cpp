/*
 * Buffers the accesses its board reports until take() hands them over.
 */
#include "access_trace.h"

#include <utility>

#include "board.h"

namespace vboard {

AccessTrace::AccessTrace(Board &board) : board_(board) {
    board_.on_traced_access([this](const BusAccess &access) { accesses_.push_back(access); });
}

AccessTrace::~AccessTrace() {
    // The callback captured this, so it must not outlive the object.
    board_.on_traced_access(nullptr);
}

std::vector<BusAccess> AccessTrace::take() {
    return std::exchange(accesses_, {});
}

}  // namespace vboard
