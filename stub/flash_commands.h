// The loader stub's flash commands: they run from RAM, as code that
// programs the flash must, and poll the flash's status until it is done.
// Each answers FLASH_DONE, or the address where the flash failed.
#pragma once

#include <stdint.h>

// Both halves of the sector at address (its first byte).
uint32_t flash_erase_sector(uint32_t address);
// length bytes (a whole number of half-words) from RAM at source into
// erased flash at destination, half-word by half-word.
uint32_t flash_program(uint32_t destination, uint32_t source, uint32_t length);
// FLASH_DONE if [address, +length) is erased, else its first byte that is not.
uint32_t flash_blank_check(uint32_t address, uint32_t length);
