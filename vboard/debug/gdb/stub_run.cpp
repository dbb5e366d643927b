// Run control: breakpoints and watchpoints, resuming, and the stop replies.
#include <cstdio>

#include "packet.h"
#include "stub.h"

namespace vboard::gdb {

namespace {

constexpr int ERROR_INVALID = 0x16;

std::string hex_byte(unsigned value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02x", value & 0xFF);
    return text;
}

std::string hex_number(uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

const char *watch_field(PointKind kind) {
    switch (kind) {
    case PointKind::READ_WATCH: return "rwatch";
    case PointKind::ACCESS_WATCH: return "awatch";
    default: return "watch";
    }
}

}  // namespace

// Z/z TYPE,ADDR,KIND[;conditions]: conditions are not offered, so none come.
void Stub::point(std::string_view request, bool insert) {
    auto first = request.find(',');
    auto second = first == std::string_view::npos ? first : request.find(',', first + 1);
    if (second == std::string_view::npos) {
        error(ERROR_INVALID);
        return;
    }
    auto type = parse_hex32(request.substr(0, first));
    auto address = parse_hex32(request.substr(first + 1, second - first - 1));
    auto length = parse_hex32(request.substr(second + 1, request.find(';') - second - 1));
    if (!type || !address || !length) {
        error(ERROR_INVALID);
        return;
    }
    if (*type > static_cast<unsigned>(PointKind::ACCESS_WATCH)) {
        reply("");  // a kind we do not have
        return;
    }
    auto kind = static_cast<PointKind>(*type);
    bool done = insert ? target_.insert_point(kind, *address, *length) : target_.remove_point(kind, *address, *length);
    if (done) {
        ok();
    } else {
        error(ERROR_INVALID);
    }
}

void Stub::resume(const Resume &how) {
    running_ = true;
    target_.resume(how);
}

// c [ADDR], s [ADDR]: resuming elsewhere is a pc write first.
void Stub::legacy_resume(Resume::Action action, std::string_view rest) {
    if (!rest.empty()) {
        auto address = parse_hex32(rest);
        if (!address) {
            error(ERROR_INVALID);
            return;
        }
        target_.write_register(PC_REGISTER, *address);
    }
    resume({action});
}

// vCont;ACTION[:THREAD][;ACTION...]: with one thread the first action is
// the one that applies to it.
void Stub::v_cont(std::string_view actions) {
    std::string_view action = actions.substr(0, actions.find(';'));
    action = action.substr(0, action.find(':'));
    if (action.empty()) {
        error(ERROR_INVALID);
        return;
    }
    switch (action[0]) {
    case 'c':
    case 'C': resume({Resume::Action::CONTINUE}); return;
    case 's':
    case 'S': resume({Resume::Action::STEP}); return;
    case 'r': {
        auto comma = action.find(',');
        auto begin = comma == std::string_view::npos ? std::nullopt : parse_hex32(action.substr(1, comma - 1));
        auto end = begin ? parse_hex32(action.substr(comma + 1)) : std::nullopt;
        if (!end) {
            error(ERROR_INVALID);
            return;
        }
        resume({Resume::Action::RANGE_STEP, *begin, *end});
        return;
    }
    default: error(ERROR_INVALID); return;
    }
}

// The core only runs between packets, so it halts at once.
void Stub::interrupt() {
    if (!running_) return;
    target_.halt();
    StopReason reason;
    reason.signal = Signal::INT;
    stopped(reason);
}

void Stub::stopped(const StopReason &reason) {
    if (!running_) return;
    running_ = false;
    last_stop_ = reason;
    if (!reason.message.empty()) {
        send_("O" + to_hex(reason.message + "\n"));
    }
    send_stop_reply();
}

// T with the signal, why it stopped, and the registers a step needs
// (sp, lr, pc), so that stepping costs one round trip.
void Stub::send_stop_reply() {
    const StopReason &stop = last_stop_;
    if (stop.why == StopReason::Why::EXITED) {
        reply("W" + hex_byte(static_cast<unsigned>(stop.exit_status) & 0xFF));
        return;
    }
    std::string text = "T" + hex_byte(static_cast<unsigned>(stop.signal));
    switch (stop.why) {
    case StopReason::Why::SOFTWARE_BREAK: text += "swbreak:;"; break;
    case StopReason::Why::HARDWARE_BREAK: text += "hwbreak:;"; break;
    case StopReason::Why::WATCH:
        text += std::string(watch_field(stop.watch_kind)) + ":" + hex_number(stop.watch_address) + ";";
        break;
    case StopReason::Why::HISTORY_BEGIN: text += "replaylog:begin;"; break;
    case StopReason::Why::HISTORY_END: text += "replaylog:end;"; break;
    case StopReason::Why::SIGNAL:
    case StopReason::Why::EXITED: break;
    }
    for (unsigned number : {13u, 14u, 15u}) {
        if (auto value = target_.read_register(number)) {
            text += hex_byte(number) + ":" + register_hex(*value) + ";";
        }
    }
    text += "thread:1;";
    reply(text);
}

}  // namespace vboard::gdb
