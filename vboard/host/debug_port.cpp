#include "debug_port.h"

namespace vboard {

DebugPort::Progress GdbPort::run(uint64_t slice) {
    if (!server_.core_may_run()) return Progress::HALTED;
    switch (target_.run(slice)) {
    case BoardTarget::Progress::RUNNING: return Progress::RUNNING;
    case BoardTarget::Progress::WAITING: return Progress::WAITING;
    case BoardTarget::Progress::STOPPED: break;
    }
    server_.core_stopped(target_.stop());
    return Progress::HALTED;
}

}  // namespace vboard
