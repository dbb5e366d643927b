// Wires the board's console to this process's standard input and output:
// a terminal in raw mode, or a pipe or file read as the firmware asks.
#pragma once

#include "board.h"

namespace vboard {

// Byte that quits an interactive session (Ctrl-]).
constexpr unsigned char QUIT_KEY = 0x1D;

// Exit statuses of the board program.
constexpr int EXIT_LOCKUP = 3;

// Runs the board until input ends, the user quits or the core locks up;
// returns the exit status.
int run_on_stdio(Board &board);

}  // namespace vboard
