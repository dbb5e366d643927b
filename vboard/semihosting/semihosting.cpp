/*
 * Turns a breakpoint of the program into one host-side operation: serve takes r0 and r1 from the
 * core, dispatch picks the handler, and the handler's result goes to r0 before the board resumes.
 * An exit is the exception, as it returns a status to the board and leaves r0 alone. Parameters in
 * program memory are reached through memory_, and an address it cannot serve becomes a failed
 * operation instead of a host error. The handlers share errno_, which fail sets and a success
 * leaves as it was, so SYS_ERRNO gives the latest failure. The clock operations all derive from
 * the board's own time.
 */
#include "semihosting.h"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "semihosting_handles.h"

namespace vboard {

namespace {

// Operation numbers in r0.
enum Operation : uint32_t {
    SYS_OPEN = 0x01,
    SYS_CLOSE = 0x02,
    SYS_WRITEC = 0x03,
    SYS_WRITE0 = 0x04,
    SYS_WRITE = 0x05,
    SYS_READ = 0x06,
    SYS_READC = 0x07,
    SYS_ISERROR = 0x08,
    SYS_ISTTY = 0x09,
    SYS_SEEK = 0x0A,
    SYS_FLEN = 0x0C,
    SYS_REMOVE = 0x0E,
    SYS_CLOCK = 0x10,
    SYS_TIME = 0x11,
    SYS_ERRNO = 0x13,
    SYS_GET_CMDLINE = 0x15,
    SYS_HEAPINFO = 0x16,
    SYS_EXIT = 0x18,
    SYS_EXIT_EXTENDED = 0x20,
    SYS_ELAPSED = 0x30,
    SYS_TICKFREQ = 0x31,
};

// The stop reason of an exit that is the application's own end; any other
// reason (a run-time error, say) ends with EXIT_OTHER_REASON.
constexpr uint32_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;
constexpr int EXIT_OTHER_REASON = 1;

// SYS_ELAPSED counts board nanoseconds; SYS_CLOCK counts centiseconds.
constexpr uint32_t TICKS_PER_SECOND = 1'000'000'000;
constexpr uint64_t NS_PER_CENTISECOND = 10'000'000;
constexpr uint64_t NS_PER_SECOND = 1'000'000'000;
// SYS_WRITE0's string, at the most.
constexpr uint32_t STRING_MOST = 1 << 20;
constexpr uint32_t HEAP_ALIGNMENT = 8;

}  // namespace

// Members are initialised in the order the class declares them, so options_ is filled before root_
// reads its path. The path must come from options_, since the parameter has been moved from by
// then. A board already at 2 s when the host clock reads 1000 s gives a start of 998 s, and
// SYS_TIME then adds the 2 s back.
Semihosting::Semihosting(Board &board, SemihostingOptions options)
    : board_(board), options_(std::move(options)), memory_(board), root_(options_.root) {
    // SYS_TIME: the host's clock when the board started, on by board time,
    // so that a run in board time gives the same times each run but one
    // second apart.
    start_epoch_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() -
                      static_cast<int64_t>(board_.now_ns());
}

// The handler that attach sets holds this object's address, so it is withdrawn before the object
// goes. The board is held by reference and must outlive this object.
Semihosting::~Semihosting() {
    board_.serve_breakpoints(nullptr);
}

uint32_t Semihosting::free_ram_start(std::span<const Image *const> images) {
    uint32_t end = Board::SRAM_BASE;
    for (const Image *image : images) {
        for (const Segment &segment : image->segments()) {
            // The sum is made in 64 bits, since a segment near the top of the address space could
            // wrap in 32 and seem to end low. A segment that is not wholly inside SRAM does not
            // move the end.
            const uint64_t segment_end = uint64_t{segment.address} + segment.bytes.size();
            if (segment.address >= Board::SRAM_BASE && segment_end <= uint64_t{Board::SRAM_BASE} + Board::SRAM_SIZE) {
                end = std::max(end, static_cast<uint32_t>(segment_end));
            }
        }
    }
    // Rounds up to the next multiple of 8: 0x20000005 becomes 0x20000008, while 0x20000008 stays.
    // With no segment in SRAM the result comes from the SRAM base.
    return (end + HEAP_ALIGNMENT - 1) & ~(HEAP_ALIGNMENT - 1);
}

Board::Breakpoint Semihosting::serve(uint8_t immediate) {
    if (immediate != BKPT_IMMEDIATE) return {};
    return dispatch({board_.reg(CoreRegister::R0), board_.reg(CoreRegister::R1)});
}

// Operations that resume leave the switch by break, so r0 is written in one place below; a new
// case must set result or return as the exits do.
Board::Breakpoint Semihosting::dispatch(const Call &call) {
    using Next = Board::Breakpoint::Next;
    const uint32_t parameter = call.parameter;
    uint32_t result = 0;
    switch (call.operation) {
    case SYS_WRITEC: result = write_character(parameter); break;
    case SYS_WRITE0: result = write_string(parameter); break;
    case SYS_READC: result = read_character(); break;
    case SYS_OPEN: result = open(parameter); break;
    case SYS_CLOSE: result = close(parameter); break;
    case SYS_WRITE: result = write(parameter); break;
    case SYS_READ: result = read(parameter); break;
    case SYS_ISTTY: result = is_tty(parameter); break;
    case SYS_SEEK: result = seek(parameter); break;
    case SYS_FLEN: result = length(parameter); break;
    case SYS_REMOVE: result = remove(parameter); break;
    case SYS_ISERROR: {
        auto status = block(parameter, 1);
        // The status word is read as signed, so 0xFFFFFFFF gives 1 and 5 gives 0.
        result = status ? static_cast<int32_t>((*status)[0]) < 0 : fail(EFAULT);
        break;
    }
    case SYS_CLOCK: result = static_cast<uint32_t>(board_.now_ns() / NS_PER_CENTISECOND); break;
    case SYS_TIME:
        // The sum is made in nanoseconds and divided once: a start of 998.7 s and 1.5 s of board
        // time give 1000, where dividing each first would give 999.
        result = static_cast<uint32_t>((start_epoch_ns_ + static_cast<int64_t>(board_.now_ns())) /
                                       static_cast<int64_t>(NS_PER_SECOND));
        break;
    case SYS_ELAPSED: result = elapsed(parameter); break;
    case SYS_TICKFREQ: result = TICKS_PER_SECOND; break;
    case SYS_ERRNO: result = static_cast<uint32_t>(errno_); break;
    case SYS_HEAPINFO: result = heap_info(parameter); break;
    case SYS_GET_CMDLINE: result = command_line(parameter); break;
    case SYS_EXIT: return exit(parameter, 0);
    // Here r1 points to two words, reason and subcode, while SYS_EXIT has the reason in r1 itself.
    // A block that cannot be read does not end the session: the program resumes with -1.
    case SYS_EXIT_EXTENDED: {
        auto reason = block(parameter, 2);
        if (!reason) {
            result = fail(EFAULT);
            break;
        }
        return exit((*reason)[0], (*reason)[1]);
    }
    default:
        not_served(call.operation);
        result = fail(ENOSYS);
        break;
    }
    board_.set_reg(CoreRegister::R0, result);
    return {Next::RESUME, 0};
}

uint32_t Semihosting::fail(int error, uint32_t result) {
    errno_ = error;
    return result;
}

// Gives all the words or none, so callers may index up to words - 1 once they have checked the
// result.
std::optional<std::vector<uint32_t>> Semihosting::block(uint32_t address, unsigned words) {
    std::vector<uint32_t> values;
    for (unsigned i = 0; i < words; ++i) {
        auto value = memory_.word(address + 4 * i);
        if (!value) return std::nullopt;
        values.push_back(*value);
    }
    return values;
}

// Each number is noted once, so a program that repeats a call in a loop does not flood the
// notices.
void Semihosting::not_served(uint32_t operation) {
    for (uint32_t told : told_not_served_) {
        if (told == operation) return;
    }
    told_not_served_.push_back(operation);
    char text[96];
    std::snprintf(text, sizeof text, "semihosting: operation 0x%02x is not served; the program gets -1", operation);
    if (options_.notice) options_.notice(text);
}

// Only refusals with a reason in words reach the user; a plain host error, such as a missing file,
// is left to the program to find through SYS_ERRNO.
void Semihosting::refuse(std::string_view what, std::string_view name, const SandboxDirectory::Refusal &refusal) {
    if (refusal.why.empty() || !options_.notice) return;
    options_.notice("semihosting: refused to " + std::string(what) + " '" + std::string(name) + "': " + refusal.why);
}

// The character is in memory at r1, not in r1.
uint32_t Semihosting::write_character(uint32_t address) {
    auto character = memory_.text(address, 1);
    if (!character) return fail(EFAULT);
    options_.write_output(*character);
    return 0;
}

uint32_t Semihosting::write_string(uint32_t address) {
    auto text = memory_.c_string(address, STRING_MOST);
    if (!text) return fail(EFAULT);
    options_.write_output(*text);
    return 0;
}

uint32_t Semihosting::read_character() {
    uint8_t byte = 0;
    // With no input the program gets -1, which no byte from 0 to 255 can equal, and an errno of 0.
    if (!options_.read_input || options_.read_input(std::span(&byte, 1)) != 1) return fail(0);
    return byte;
}

uint32_t Semihosting::elapsed(uint32_t address) {
    const uint64_t ticks = board_.now_ns();
    // The low word goes first: 5,000,000,000 ns is stored as 0x2A05F200, then 1.
    if (!memory_.write_word(address, static_cast<uint32_t>(ticks)) ||
        !memory_.write_word(address + 4, static_cast<uint32_t>(ticks >> 32))) {
        return fail(EFAULT);
    }
    return 0;
}

// r1 is the address of a word that holds the address of the four words
// to fill: heap base and limit, stack base and limit. The heap is the
// free RAM up to the stack's painted area at the top of SRAM.
uint32_t Semihosting::heap_info(uint32_t address) {
    auto where = memory_.word(address);
    const uint32_t stack_base = Board::SRAM_BASE + Board::SRAM_SIZE;
    const uint32_t stack_limit = stack_base - Board::STACK_PAINT_BYTES;
    // An image that reaches into the stack area would put the heap's base above its limit; the
    // minimum makes the heap empty instead.
    const uint32_t heap_base = std::min(options_.heap_base, stack_limit);
    const uint32_t info[] = {heap_base, stack_limit, stack_base, stack_limit};
    // All four words are checked before the first is written, so a failure leaves the program's
    // block untouched.
    if (!where || !memory_.writable(*where, sizeof info)) return fail(EFAULT);
    for (unsigned i = 0; i < 4; ++i) memory_.write_word(*where + 4 * i, info[i]);
    return 0;
}

// The program has no command line: an empty one, as the C library's
// start-up asks for it.
uint32_t Semihosting::command_line(uint32_t address) {
    auto buffer = block(address, 2);
    if (!buffer) return fail(EFAULT);
    const uint8_t nul = 0;
    // The buffer needs room for the NUL alone, so a size of 0 fails. The size word is then
    // replaced by the string's length, 0.
    if ((*buffer)[1] < 1 || !memory_.write((*buffer)[0], std::span(&nul, 1))) return fail(EFAULT);
    memory_.write_word(address + 4, 0);
    return 0;
}

Board::Breakpoint Semihosting::exit(uint32_t reason, uint32_t subcode) {
    using Next = Board::Breakpoint::Next;
    // The low eight bits of the subcode are kept, as a host exit status has no more: 0x103 ends
    // with 3.
    if (reason == ADP_STOPPED_APPLICATION_EXIT) return {Next::EXIT, static_cast<int>(subcode & 0xFF)};
    if (options_.notice) {
        char text[96];
        std::snprintf(text, sizeof text, "semihosting: the program stopped with reason 0x%x (subcode %u)", reason,
                      subcode);
        options_.notice(text);
    }
    return {Next::EXIT, EXIT_OTHER_REASON};
}

}  // namespace vboard
