// The CPU engine the board runs on: the release it was built against (two
// releases share one soname, so a lost rpath would quietly load another).
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <string>

#include "board.h"

namespace {

TEST(Engine, RunsTheReleaseTheBoardWasBuiltAgainst) {
    const std::string built = "Unicorn " + std::to_string(UC_API_MAJOR) + "." + std::to_string(UC_API_MINOR) + "." +
                              std::to_string(UC_API_PATCH);
    EXPECT_EQ(vboard::Core::engine_version(), built);
}

}  // namespace
