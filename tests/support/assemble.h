// Small routines for the chip, assembled and linked by the cross toolchain
// at a place the test chooses, so that a test can put exactly the
// instructions it means in front of the board.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "temporary_directory.h"

namespace testing_support {

struct Placement {
    uint32_t text = 0;  // where .text is linked
    std::string entry;  // the ELF's entry symbol
};

// Writes source to dir/name.S, builds dir/name.elf from it and returns
// that path. A build that fails throws with the toolchain's messages, so
// the test fails with them instead of running a stale or missing file.
std::string assemble(const TemporaryDirectory &dir, std::string_view name, std::string_view source,
                     const Placement &placement);

}  // namespace testing_support
