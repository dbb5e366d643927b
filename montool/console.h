// The interactive console: the monitor's output as it comes, and lines
// edited locally (libedit, with history) and sent only on Enter, so a typo
// is mended before the monitor sees it. Lines behind a dot are the tool's
// own commands.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "monitor_line.h"

struct editline;
struct history;

namespace montool {

// Runs one dot command (words without the dot); false to leave the console.
using LocalCommand = std::function<bool(const std::vector<std::string> &words)>;
// Whether the board the tool started has reported a lockup; always false on
// a port, where nothing but the monitor's silence could tell.
using LockupSeen = std::function<bool()>;

class Console {
public:
    Console(MonitorLine &line, LocalCommand local, int interrupt_fd, LockupSeen locked_up = [] { return false; });
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    // Until .quit or end of input; throws the interrupted failure on Ctrl-C.
    void run();

private:
    static char *prompt_of(::editline *editor);
    static int read_char(::editline *editor, wchar_t *ch);
    int next_char(wchar_t *ch);
    void show(const std::string &wire);
    void show_until_prompt();
    void send(const std::string &text);
    void check_lockup() const;

    MonitorLine &line_;
    LocalCommand local_;
    LockupSeen locked_up_;
    int interrupt_fd_;
    int stop_signal_ = 0;  // the signal that asked the session to end, once one came
    ::editline *editor_ = nullptr;
    ::history *history_ = nullptr;
    // The monitor's output after its last line end: the prompt to edit at.
    std::string partial_;
};

}  // namespace montool
