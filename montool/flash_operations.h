// montool flash and montool erase once the monitor answers: through the
// loader stub's flash commands, sector by sector.
#pragma once

#include <cstdint>

#include "memory_image.h"
#include "operations.h"
#include "stub_flash.h"

namespace montool {

// Erases and programs the sectors the image touches, keeping what they
// hold outside it; a sector that already holds what it would is skipped.
// With verify, each sector written is compared by CRC on the target.
void flash_image(Session &session, StubFlash &flash, const MemoryImage &image, bool verify);
// Whole sectors, refused beforehand unless they are.
void erase_sectors(Session &session, StubFlash &flash, uint32_t address, uint32_t length);

}  // namespace montool
