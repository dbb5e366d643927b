// Benchmarks of the debug port, printed as a table like the board's: each
// figure beside its goal, with what measured it, timed as the median of
// several runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "bench_table.h"
#include "board.h"
#include "running_program.h"
#include "debug_target.h"
#include "packet.h"
#include "reverse_bench.h"

namespace {

const std::string FIRMWARE_ELF = std::string(FIRMWARE_DIR) + "/firmware.elf";
// An odd number of runs lets median return a time that was really measured: with three values it
// sorts them and takes index 3 / 2 = 1.
constexpr int TIMED_RUNS = 3;

using bench::format;
using bench::median;
using bench::Row;
using bench::seconds_since;
using bench::verdict;

// The board program with its core held at reset for a debugger, and the
// port it serves on; console_options choose the console (a pipe unless
// told).
struct HeldBoard {
    testing_support::RunningProgram process;
    std::string port;

    explicit HeldBoard(const std::vector<std::string> &console_options = {}) : process(argv(console_options)) {
        process.wait_for_error_text("core held at reset", 10000);
        std::smatch found;
        if (std::regex_search(process.err, found, std::regex("127\\.0\\.0\\.1:([0-9]+)"))) port = found[1];
    }

    static std::vector<std::string> argv(const std::vector<std::string> &console_options) {
        // Static, since it runs in the initializer list before process exists. The console options
        // go before the firmware path, which stays the last word of the command line.
        std::vector<std::string> words = {VBOARD_PROGRAM, "--gdb", "0", "--gdb-wait"};
        words.insert(words.end(), console_options.begin(), console_options.end());
        words.push_back(FIRMWARE_ELF);
        return words;
    }
};

// A minimal client in no-ack mode: a packet out, the reply's payload back.
class Client {
public:
    explicit Client(const std::string &port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Each packet is tiny and the next one waits for its reply, so the socket must not hold
        // small writes back to merge them. With that delay the step rates would measure TCP rather
        // than the debug port.
        int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        // The reply to this packet may still have a '+' acknowledgement before it; transact skips
        // whatever comes before the '$'. From then on a round trip is one packet out and one back.
        transact("QStartNoAckMode");
    }
    ~Client() { ::close(fd_); }

    // Sends one framed packet and blocks until one whole reply is there, so calls never overlap.
    // The reply's checksum digits are dropped without being compared.
    std::string transact(std::string_view payload) {
        std::string packet = vboard::gdb::frame(payload);
        ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
        for (;;) {
            auto dollar = buffer_.find('$');
            // The search for '#' starts at the '$', so stray bytes before the packet cannot end
            // it. Without a '$' there is nothing to search from and hash is npos too.
            auto hash = dollar == std::string::npos ? dollar : buffer_.find('#', dollar);
            // A packet is complete only with the two checksum digits after the '#'. For "$OK#9a"
            // the '$' is at 0 and the '#' at 3, so six bytes are needed; the reply is the two
            // characters from 1, "OK", and all six bytes are erased.
            if (hash != std::string::npos && buffer_.size() >= hash + 3) {
                std::string reply = buffer_.substr(dollar + 1, hash - dollar - 1);
                buffer_.erase(0, hash + 3);
                return reply;
            }
            char chunk[4096];
            ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            // recv gives 0 when the other side has closed and a negative value on an error. Both
            // end the wait with a text no packet is mistaken for, rather than looping for a reply
            // that cannot come.
            if (got <= 0) return "<gone>";
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

private:
    int fd_;
    // Bytes received but not yet handed out. One recv may bring part of a packet or more than one,
    // so what follows a reply stays here for the next transact.
    std::string buffer_;
};

// console_options and where: the console beside the debug port, and its
// words for the table.
void stepi_round_trips(std::vector<Row> &rows, const std::vector<std::string> &console_options = {},
                       const std::string &where = "") {
    constexpr int STEPS = 5000;
    std::vector<double> rates;
    for (int run = 0; run < TIMED_RUNS; ++run) {
        // Board and connection are made anew for each run and before the clock starts, so start-up
        // and connecting are not part of the rate.
        HeldBoard board(console_options);
        Client client(board.port);
        auto start = std::chrono::steady_clock::now();
        for (int step = 0; step < STEPS; ++step) client.transact("vCont;s:1");
        // Steps over seconds: 5000 steps in 2.5 s are 2000 a second, above the goal of 1000.
        rates.push_back(STEPS / seconds_since(start));
    }
    rows.push_back({"debugger: stepi round trips a second" + where, format("%.0f", median(rates)), ">= 1000",
                    verdict(median(rates) >= 1000),
                    std::to_string(STEPS) + " vCont;s packets and their stop replies over the debug port, " +
                        std::to_string(TIMED_RUNS) + " runs"});
}

// The same after code a debugger wrote ran at many places in RAM, each
// with an LDM whose base the instruction before it moves, beside a fresh
// board: each such place once left the engine a hook that every later step
// looked through, and stepping got slower with every place.
void stepi_after_code_all_over_ram(std::vector<Row> &rows) {
    constexpr int PLACES = 10000;
    constexpr int STEPS = 5000;
    auto hex = [](const char *pattern, uint32_t value) {
        char text[40];
        std::snprintf(text, sizeof text, pattern, static_cast<unsigned>(value));
        return std::string(text);
    };
    // The protocol carries register values as hex in the target's byte order, which is
    // little-endian here. Swapping first and printing eight digits does that: 0x1FFF0000 becomes
    // "0000ff1f".
    auto le32 = [&](uint32_t value) { return hex("%08x", __builtin_bswap32(value)); };
    auto step_rate = [](Client &client) {
        auto start = std::chrono::steady_clock::now();
        for (int step = 0; step < STEPS; ++step) client.transact("vCont;s:1");
        return STEPS / seconds_since(start);
    };
    // Steps of the 'b .' at the last place, once the routine ran at each.
    auto rate_after = [&](int places) {
        HeldBoard board;
        Client client(board.port);
        for (int i = 0; i < places; ++i) {
            // Each routine is six bytes and the places are eight apart, so they never overlap.
            // With 10000 places the last one starts at 0x1FFF1000 + 79992 = 0x20004878.
            const uint32_t at = 0x1FFF1000 + 8 * static_cast<uint32_t>(i);
            client.transact(hex("M%x,6:003002c8fee7", at));  // adds r0, #0; ldm r0!, {r1}; b .
            // Register 0 is the base the LDM reads from and moves. It is set again for each place,
            // and points below the first routine, so the load never touches the code under test.
            client.transact("P0=" + le32(0x1FFF0000));
            // Register f is the pc; the low bit marks the address as Thumb code.
            client.transact("Pf=" + le32(at | 1));
            // Two steps, one for the adds and one for the LDM, leave the pc on the branch to
            // itself. It stays there however often it is stepped, so step_rate can go on from that
            // state without running into other memory.
            client.transact("vCont;s:1");
            client.transact("vCont;s:1");
        }
        return step_rate(client);
    };
    std::vector<double> ratios, rates;
    for (int run = 0; run < TIMED_RUNS; ++run) {
        // The board with one place is timed in the same run as the one with 10000, so a slow spell
        // of the machine weighs on both, and the ratio is formed from that pair. The row's figure
        // is the median of these ratios, not a ratio of medians.
        const double fresh_rate = rate_after(1);
        rates.push_back(rate_after(PLACES));
        ratios.push_back(rates.back() / fresh_rate);
    }
    const double ratio = median(ratios);
    rows.push_back({"debugger: stepi after code ran at " + std::to_string(PLACES) + " places in RAM",
                    format("%.2fx after one place", ratio) + format(" (%.0f a second)", median(rates)), ">= 0.8x",
                    verdict(ratio >= 0.8),
                    "vCont;s round trips as above, after a routine with a moved-base LDM was written, run and "
                    "stepped at each place in SRAM, beside a board where it ran at one; " +
                        std::to_string(TIMED_RUNS) + " runs"});
}

// Seconds for the 256 KiB dump of flash to run through the debugger's
// continue, from the line typed to the next prompt.
double dump_seconds(const std::vector<uint32_t> &breakpoints, bool &stopped) {
    // Works on the board library in this process, without a socket or GDB, so the time is that of
    // BoardTarget::run and the engine below it.
    vboard::Board board(vboard::Image::load(FIRMWARE_ELF));
    vboard::BoardTarget target(board);
    target.resume({});
    // Boots the firmware ahead of the timing. Each call runs a limited slice and returns RUNNING
    // while there is more to do, so the empty loop goes on until the board reports something else.
    while (target.run(2'000'000) == vboard::Progress::RUNNING) {
    }
    // Discards what the boot printed; the size check below must count the dump's text alone.
    board.take_output();
    // Set only after the boot, since start-up code may pass through some of these addresses and
    // would halt there. The length 2 is that of a Thumb breakpoint.
    for (uint32_t address : breakpoints) target.insert_point(vboard::gdb::PointKind::SOFTWARE_BREAK, address, 2);
    board.type("db 0 3ffff\r");
    auto start = std::chrono::steady_clock::now();
    vboard::Progress progress;
    while ((progress = target.run(2'000'000)) == vboard::Progress::RUNNING) {
    }
    double seconds = seconds_since(start);
    // Guards against a fast time from a dump that never finished. Besides a halt, too little text
    // counts as stopped: 0x40000 bytes dumped must give at least four characters each, 1,048,576
    // in all. The clock has been read by now, so collecting the output costs the figure nothing.
    stopped = progress == vboard::Progress::HALTED || board.take_output().size() < 0x40000 * 4;
    return seconds;
}

void continue_with_breakpoints(std::vector<Row> &rows) {
    const vboard::Image image = vboard::Image::load(FIRMWARE_ELF);
    // Ten places the dump never passes.
    std::vector<uint32_t> breakpoints;
    for (const char *name : {"die", "hardfault_entry", "intr_entry", "pendsv_entry", "board_setup", "memcpy",
                             "memset", "memcmp", "_ZN12_GLOBAL__N_15pokeXEmmi", "_ZN12_GLOBAL__N_112port_commandEPKcPmb"}) {
        // A code symbol's value has the Thumb bit set, which a breakpoint address must not have. A
        // name missing from the image is left out here, and the verdict's demand for exactly ten
        // then turns the row to "NO" instead of measuring with fewer unnoticed.
        if (auto address = image.symbol(name)) breakpoints.push_back(*address & ~1u);
    }
    std::vector<double> plain, with;
    bool stopped = false;
    for (int run = 0; run < TIMED_RUNS; ++run) {
        bool none_hit = false;
        plain.push_back(dump_seconds({}, none_hit));
        with.push_back(dump_seconds(breakpoints, stopped));
    }
    // Time without over time with gives the relative speed: 0.90 s against 0.95 s is 0.95x and
    // meets the goal, while 0.90 s against 1.20 s is 0.75x and does not.
    double ratio = median(plain) / median(with);
    rows.push_back({"debugger: continue over the 256 KiB dump, " + std::to_string(breakpoints.size()) + " breakpoints set",
                    format("%.2fx", ratio) + " the speed without (" + format("%.3f s", median(with)) + ")",
                    ">= 0.9x", verdict(ratio >= 0.9 && !stopped && breakpoints.size() == 10),
                    "'db 0 3ffff' run through the debugger's continue, with and without, " +
                        std::to_string(TIMED_RUNS) + " runs each"});
}

void load_64k(std::vector<Row> &rows) {
    // A writable array, because mkdtemp replaces the X's in place with the name it made.
    char dir[] = "/tmp/vboard-load-bench-XXXXXX";
    if (!::mkdtemp(dir)) return;
    std::string blob = std::string(dir) + "/blob.bin", elf = std::string(dir) + "/image.elf";
    std::vector<char> bytes(64 * 1024);
    // The fixed seed gives the same image on every run of the benchmark, so load times can be
    // compared between runs.
    std::mt19937 random(11);
    for (char &byte : bytes) byte = static_cast<char>(random());
    // The stream is a temporary that closes at the end of this statement, so the whole blob is on
    // disk before objcopy reads it.
    std::ofstream(blob, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Wraps the raw bytes in an ELF file. GDB's load writes only sections marked to be loaded,
    // hence the renaming to .text with the alloc and load flags.
    std::string make_elf = "arm-none-eabi-objcopy -I binary -O elf32-littlearm --rename-section .data=.text,"
                           "alloc,load,contents " + blob + " " + elf;
    std::vector<double> seconds;
    std::string rate;
    // A nonzero status, as when the tool is not installed, skips the runs and leaves seconds
    // empty.
    if (std::system(make_elf.c_str()) == 0) {
        for (int run = 0; run < TIMED_RUNS; ++run) {
            HeldBoard board;
            testing_support::RunningProgram gdb({GDB_PROGRAM, "-nx", "-batch", elf, "-ex",
                                               "target remote :" + board.port, "-ex", "load", "-ex", "detach"});
            gdb.close_input();
            auto start = std::chrono::steady_clock::now();
            gdb.wait(60000);
            seconds.push_back(seconds_since(start));
            std::smatch found;
            // GDB's own figure, shown beside the wall-clock time. It covers the transfer alone and
            // is taken from the latest run that printed one; the verdict rests on the time.
            if (std::regex_search(gdb.out, found, std::regex("Transfer rate: ([0-9]+ [KM]B/sec)"))) rate = found[1];
        }
    }
    // Comes before the early return below, so the directory is removed whether or not anything was
    // timed.
    std::system(("rm -rf " + std::string(dir)).c_str());
    // Needed before median, which would index into an empty vector. The table then has no row for
    // the load.
    if (seconds.empty()) return;
    rows.push_back({"debugger: load of a 64 KiB image into flash",
                    format("%.2f s", median(seconds)) + " (GDB: " + rate + ")", "< 2 s", verdict(median(seconds) < 2),
                    "gdb-multiarch -batch image.elf -ex 'target remote' -ex load, GDB's start included, " +
                        std::to_string(TIMED_RUNS) + " runs"});
}

// Only the first three columns are fitted to their contents. The last one is printed as it is, so
// long explanations do not widen the table.
void print(const std::vector<Row> &rows) {
    const auto widths = bench::column_widths(rows);
    auto line = [&](const std::string &a, const std::string &b, const std::string &c, const std::string &d,
                    const std::string &e) {
        std::printf("%-*s  %-*s  %-*s  %-4s  %s\n", widths[0], a.c_str(), widths[1], b.c_str(), widths[2], c.c_str(),
                    d.c_str(), e.c_str());
    };
    line("figure", "measured", "goal", "met", "how");
    for (const auto &row : rows) line(row.figure, row.measured, row.goal, row.verdict, row.how);
}

}  // namespace

// Each benchmark appends its rows and the table is printed once at the end, because the column
// widths depend on all of them. A missed goal shows as "NO" in the table and does not change the
// exit status.
int main() {
    std::vector<Row> rows;
    stepi_round_trips(rows);
    // Nobody on the terminal yet, as when the debugger comes first.
    stepi_round_trips(rows, {"--pty"}, ", pty console without a client");
    stepi_after_code_all_over_ram(rows);
    continue_with_breakpoints(rows);
    load_64k(rows);
    bench::reverse_rows(rows);
    print(rows);
    return 0;
}
