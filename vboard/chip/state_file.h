// The board's state in a file: a snapshot of the whole board, with the
// format's version, the image it ran and the board's memories, checked as
// a whole. A file for another image, another version or another board, or
// a damaged one, is refused with one line and the board left as it was.
#pragma once

#include <string>

#include "board.h"

namespace vboard {

// What the file starts with; the version goes up with any change to what
// a part of the board saves.
inline constexpr char STATE_FILE_MAGIC[8] = {'V', 'B', 'S', 'T', 'A', 'T', 'E', '\n'};
inline constexpr uint32_t STATE_FILE_VERSION = 1;

// Writes the board's state to path, never over a file that is there: ""
// or why not, in one line.
std::string save_state(Board &board, const std::string &path);
// The board as the file has it: "" or why not, in one line.
std::string restore_state(Board &board, const std::string &path);

}  // namespace vboard
