// Calls of the image's routines from the host, as a test calls C functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace vboard {

class Board;

// Calls a function of the image with up to four arguments, on a stack
// below the current one, and leaves the CPU as it found it. Throws
// std::runtime_error when the call does not come back.
uint32_t call(Board &board, std::string_view symbol, std::initializer_list<uint32_t> args);
// The same for a routine at an address (odd for Thumb code, as a branch takes it).
uint32_t call(Board &board, uint32_t address, std::span<const uint32_t> args, std::string_view name = {});

}  // namespace vboard
