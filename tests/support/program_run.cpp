#include "program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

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

// Moves bytes between the test and the child until both of the child's
// outputs have closed or the deadline passes; false on the deadline.
bool pump(ChildProcess &child, std::string_view input, ProgramRun &run, const RunOptions &options,
          std::chrono::steady_clock::time_point deadline) {
    ::fcntl(child.input(), F_SETFL, O_NONBLOCK);
    size_t written = 0;
    bool out_open = true, err_open = true;
    std::string buffer(1 << 16, '\0');
    while (out_open || err_open) {
        if (written == input.size() && child.input() >= 0) child.close_input();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // a closed stream stays out of the poll (a negative descriptor)
        pollfd fds[3] = {{out_open ? child.output() : -1, POLLIN, 0},
                         {err_open ? child.errors() : -1, POLLIN, 0},
                         {child.input(), POLLOUT, 0}};
        if (::poll(fds, 3, static_cast<int>(left.count())) <= 0) continue;
        if (fds[2].revents & (POLLOUT | POLLERR)) {
            ssize_t sent = ::write(child.input(), input.data() + written, input.size() - written);
            if (sent > 0) written += static_cast<size_t>(sent);
            if (sent < 0 && errno != EAGAIN) written = input.size();  // the child has stopped reading
        }
        if (fds[0].revents) {
            ssize_t got = ::read(child.output(), buffer.data(), buffer.size());
            if (got <= 0) {
                out_open = false;
            } else if (options.on_output) {
                options.on_output(std::string_view(buffer.data(), static_cast<size_t>(got)));
            } else {
                run.out.append(buffer.data(), static_cast<size_t>(got));
            }
            run.out_bytes += got > 0 ? static_cast<uint64_t>(got) : 0;
        }
        if (fds[1].revents) {
            ssize_t got = ::read(child.errors(), buffer.data(), buffer.size());
            if (got <= 0) err_open = false;
            else run.err.append(buffer.data(), static_cast<size_t>(got));
        }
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
