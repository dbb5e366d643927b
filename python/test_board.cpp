/*
 * Builds a board from the options and runs it in slices, handing control back on output, idling,
 * lockup, exit or a deadline. The constructor loads the images and registers callbacks that append
 * to the object's own strings. Console text left in output_ ends the next run after one slice, so
 * the caller takes it before running on; semihosted output gathers apart and ends no run.
 */
#include "test_board.h"

#include "load_request.h"
#include "lockup_report.h"

namespace vboard {

namespace {

// Instructions between looks at the output and the clock: small enough
// that expect() sees its text soon after it comes, large enough that a
// long wait costs little.
constexpr uint64_t SLICE_INSTRUCTIONS = 200'000;

Image firmware(const std::string &path, const Board::Options &options) {
    Image::LoadOptions placing;
    const std::vector<Memory> memories = Board::image_memories(options);
    placing.memories = memories;
    return Image::load(path, placing);
}

std::vector<Image> programs(const std::vector<std::string> &loads, const Board::Options &options) {
    const std::vector<Memory> ram = Board::ram_memories(options);
    std::vector<Image> images;
    for (const std::string &text : loads) {
        LoadRequest request = parse_load_request(text);
        Image::LoadOptions placing;
        placing.address = request.address;
        placing.binary_default = std::nullopt;
        placing.memories = ram;
        images.push_back(Image::load(request.path, placing));
    }
    return images;
}

}  // namespace

Board::Options TestBoard::board_options(const TestBoardOptions &options) {
    Board::Options board;
    board.external_ram_bytes = options.external_ram;
    board.realtime = options.realtime;
    return board;
}

// programs_ is declared before board_, so the programs are read first. The callbacks capture this,
// so the object must keep its address while the board runs.
TestBoard::TestBoard(const TestBoardOptions &options)
    : programs_(programs(options.load, board_options(options))),
      board_(firmware(options.image, board_options(options)), board_options(options)) {
    for (const Image &program : programs_) board_.load(program);
    board_.on_output([this](std::string_view bytes) { output_ += bytes; });
    board_.on_notice([this](const std::string &text) { notices_.push_back(text); });
    if (!options.semihosting) return;
    std::vector<const Image *> images = {&board_.image()};
    for (const Image &program : programs_) images.push_back(&program);
    SemihostingOptions served;
    served.write_output = [this](std::string_view bytes) { program_output_ += bytes; };
    served.write_error = [this](std::string_view bytes) { program_output_ += bytes; };
    served.root = options.semihosting_root;
    served.heap_base = Semihosting::free_ram_start(images);
    served.notice = [this](const std::string &text) { notices_.push_back(text); };
    semihosting_ = std::make_unique<Semihosting>(board_, std::move(served));
    semihosting_->attach();
}

TestBoard::Stop TestBoard::run_until(uint64_t deadline_ns) {
    // Time is compared between slices: a deadline 450'000 instructions ahead is noticed after the
    // third full slice, at 600'000. One already reached returns DEADLINE without running, even
    // with output waiting.
    while (board_.now_ns() < deadline_ns) {
        const Board::Stop stop = board_.run(SLICE_INSTRUCTIONS);
        // Lockup and exit outrank output; text from the same slice stays in output_.
        if (stop == Board::Stop::LOCKUP) return Stop::LOCKUP;
        if (stop == Board::Stop::EXIT) return Stop::EXIT;
        if (!output_.empty()) return Stop::OUTPUT;
        // With input still pending, the loop goes round again so the firmware can read it.
        if (stop == Board::Stop::INPUT_WAIT && !board_.input_pending()) return Stop::IDLE;
    }
    return Stop::DEADLINE;
}

void TestBoard::reset() {
    // Output and notices gathered so far are kept.
    board_.reset();
}

std::vector<std::string> TestBoard::lockup_report() {
    if (board_.lockup_reason().empty()) return {};
    // Qualified because the member of the same name hides the free function.
    return vboard::lockup_report(board_.lockup_state());
}

std::optional<uint32_t> TestBoard::symbol(std::string_view name) const {
    // Tests the optional, not the number, so a symbol at 0 counts as found.
    if (auto value = board_.image().symbol(name)) return value;
    for (const Image &program : programs_) {
        if (auto value = program.symbol(name)) return value;
    }
    return std::nullopt;
}

}  // namespace vboard
