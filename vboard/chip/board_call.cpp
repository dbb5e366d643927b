// A routine of the image called by its symbol, as a test calls a C
// function: arguments in r0 to r3, back when it returns to a magic address.
#include "board_call.h"

#include <stdexcept>
#include <string>

#include "board.h"

namespace vboard {

uint32_t call(Board &board, std::string_view symbol, std::initializer_list<uint32_t> args) {
    auto address = board.image().symbol(symbol);
    if (!address) {
        throw std::runtime_error("no symbol " + std::string(symbol));
    }
    return call(board, *address, std::span(args.begin(), args.size()), symbol);
}

uint32_t call(Board &board, uint32_t address, std::span<const uint32_t> args, std::string_view name) {
    if (args.size() > 4) {
        throw std::runtime_error("call() passes at most four arguments in registers");
    }
    const Board::Return back = board.run_routine(address, args);
    if (!back.failure.empty()) {
        const std::string called = name.empty() ? hex_address(address) : std::string(name);
        throw std::runtime_error("call of " + called + " did not return: " + back.failure);
    }
    return back.result;
}

}  // namespace vboard
