// What a semihosting handle stands for: one of the program's standard
// streams, a host file beneath the root, or the feature bytes.
#pragma once

#include <cstdint>

#include "sandbox_directory.h"
#include "semihosting.h"

namespace vboard {

struct Semihosting::Handle {
    enum class Kind { INPUT, OUTPUT, ERROR, FILE, FEATURES } kind;
    UniqueFd fd;           // FILE only
    uint32_t position = 0; // FEATURES only
};

}  // namespace vboard
