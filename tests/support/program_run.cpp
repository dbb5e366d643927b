#include "program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "build_files.h"
#include "child_process.h"

namespace testing_support {

namespace {

// A program that exits without reading all its input must not take the
// test down with SIGPIPE: the signal is held back on this thread while the
// input is written, and a pending one is taken before letting go.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~SigpipeHeld() {
        timespec now{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld &) = delete;
    SigpipeHeld &operator=(const SigpipeHeld &) = delete;

private:
    sigset_t pipe_, previous_;
};

// Writes what the child's input pipe takes now; once all is written, or
// the child has stopped reading, its input ends.
void write_some(ChildProcess &child, std::string_view input, size_t &written) {
    ssize_t sent = ::write(child.input(), input.data() + written, input.size() - written);
    if (sent > 0) written += static_cast<size_t>(sent);
    if (sent < 0 && errno != EAGAIN) written = input.size();
    if (written == input.size()) child.close_input();
}

// One read's worth from fd to sink; false at the end of the stream.
bool read_some(int fd, std::string &buffer, const std::function<void(std::string_view)> &sink) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) return false;
    sink(std::string_view(buffer.data(), static_cast<size_t>(got)));
    return true;
}

// Sends SIGINT once its time has come, and only once.
class Interrupter {
public:
    Interrupter(std::chrono::steady_clock::time_point start, std::chrono::milliseconds after)
        : at_(start + after), pending_(after.count() != 0) {}
    void poll(ChildProcess &child) {
        if (!pending_ || std::chrono::steady_clock::now() < at_) return;
        child.send_signal(SIGINT);
        pending_ = false;
    }

private:
    std::chrono::steady_clock::time_point at_;
    bool pending_;
};

// Moves bytes between the test and the child until both of the child's
// outputs have closed or the deadline passes; false on the deadline.
bool pump(ChildProcess &child, std::string_view input, ProgramRun &run, const RunOptions &options,
          std::chrono::steady_clock::time_point deadline) {
    Interrupter interrupter(std::chrono::steady_clock::now(), options.interrupt_after);
    auto keep_output = [&](std::string_view piece) {
        run.out_bytes += piece.size();
        if (options.on_output) options.on_output(piece);
        else run.out.append(piece);
    };
    auto keep_errors = [&](std::string_view piece) { run.err.append(piece); };
    ::fcntl(child.input(), F_SETFL, O_NONBLOCK);
    size_t written = 0;
    if (input.empty()) child.close_input();
    bool out_open = true, err_open = true;
    std::string buffer(1 << 16, '\0');
    while (out_open || err_open) {
        child.sample_peak();
        interrupter.poll(child);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // a stream that has ended stays out of the poll (a negative descriptor)
        pollfd fds[3] = {{out_open ? child.output() : -1, POLLIN, 0},
                         {err_open ? child.errors() : -1, POLLIN, 0},
                         {child.input(), POLLOUT, 0}};
        // and a quiet child is still looked at now and then
        if (::poll(fds, 3, static_cast<int>(std::min<int64_t>(left.count(), 50))) <= 0) continue;
        if (fds[2].revents) write_some(child, input, written);
        if (fds[0].revents) out_open = read_some(child.output(), buffer, keep_output);
        if (fds[1].revents) err_open = read_some(child.errors(), buffer, keep_errors);
    }
    return true;
}

}  // namespace

ProgramRun run_command(const std::vector<std::string> &argv, std::string_view input, const RunOptions &options) {
    ProgramRun run{ProgramRun::TIMED_OUT, "", "", 0, 0, 0};
    SigpipeHeld held;
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + options.time_limit;
    ChildProcess child(argv);
    bool ended = pump(child, input, run, options, deadline);
    std::optional<int> status = ended ? child.wait_until(deadline) : std::nullopt;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status) {
        run.status = *status;
        run.peak_kib = child.peak_kib();
        run.cpu_seconds = child.cpu_seconds();
    } else {
        run.err += "\n" + argv.at(0) + ": killed after " + std::to_string(options.time_limit.count()) + " ms\n";
    }
    return run;
}

ProgramRun run_program(const std::vector<std::string> &args, std::string_view input, const RunOptions &options) {
    std::vector<std::string> argv = {board_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, input, options);
}

}  // namespace testing_support
