// The debug stub: reads GDB's packets and answers them from a Target. It
// knows nothing of sockets; the server hands it packets and sends what it
// answers. All-stop, one thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "target.h"

namespace vboard::gdb {

class Stub {
public:
    using Send = std::function<void(std::string_view payload)>;

    // What the server has to do after a packet, beyond sending the replies.
    enum class Next {
        GO_ON,
        STOP_ACKNOWLEDGING,  // QStartNoAckMode was answered
        CLOSE,               // k: the session is over
        // D: the reply goes out first, then the target is let go and the
        // session is over. Letting go may take long (a board behind its
        // recorded run goes to its end), and the debugger waits for the
        // reply only a second or two.
        DETACH,
    };

    Stub(Target &target, Send send);

    Next handle(std::string_view packet);
    // A packet over the size we offered, which we could not read.
    void refuse_too_long();
    // Ctrl-C from the debugger.
    void interrupt();
    // The core has stopped after a resume; sends the stop reply.
    void stopped(const StopReason &reason);
    // Whether the debugger has let the core run.
    bool running() const { return running_; }

private:
    void dispatch(std::string_view packet);
    bool query(std::string_view packet);
    bool v_packet(std::string_view packet);
    void supported();
    void transfer(std::string_view request);

    void read_registers();
    void write_registers(std::string_view hex);
    void read_register(std::string_view number);
    void write_register(std::string_view assignment);
    void read_memory(std::string_view request);
    using Decoder = std::optional<std::vector<uint8_t>> (*)(std::string_view);
    void write_memory(std::string_view request, Decoder decode);
    void flash_erase(std::string_view request);
    void flash_write(std::string_view request);
    void flash_done();

    void point(std::string_view request, bool insert);
    void resume(const Resume &how);
    void legacy_resume(Resume::Action action, std::string_view rest);
    void v_cont(std::string_view actions);
    void restart();
    void send_stop_reply();

    void monitor(std::string_view hex_command);
    void monitor_output(std::string_view text);
    void run_monitor_command(std::string_view line);
    void monitor_peek(std::string_view arguments);
    void monitor_poke(std::string_view arguments);

    void reply(std::string_view payload) { send_(payload); }
    void ok() { send_("OK"); }
    void error(int code);

    Target &target_;
    Send send_;
    Next next_ = Next::GO_ON;
    bool running_ = false;
    bool extended_ = false;
    StopReason last_stop_;
};

}  // namespace vboard::gdb
