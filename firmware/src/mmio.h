// The firmware's only path to a fixed address: single volatile accesses of
// exactly the width asked for. Drivers, the entry and the monitor's memory
// commands all come through here, so no access is ever widened, split,
// merged or cached by the compiler.
#pragma once

#include <stdint.h>

#define MMIO_INLINE static inline __attribute__((always_inline))

MMIO_INLINE uint32_t mmio_read8(uint32_t address) {
    return *reinterpret_cast<volatile uint8_t *>(address);
}

MMIO_INLINE uint32_t mmio_read16(uint32_t address) {
    return *reinterpret_cast<volatile uint16_t *>(address);
}

MMIO_INLINE uint32_t mmio_read32(uint32_t address) {
    return *reinterpret_cast<volatile uint32_t *>(address);
}

MMIO_INLINE void mmio_write8(uint32_t address, uint32_t value) {
    *reinterpret_cast<volatile uint8_t *>(address) = static_cast<uint8_t>(value);
}

MMIO_INLINE void mmio_write16(uint32_t address, uint32_t value) {
    *reinterpret_cast<volatile uint16_t *>(address) = static_cast<uint16_t>(value);
}

MMIO_INLINE void mmio_write32(uint32_t address, uint32_t value) {
    *reinterpret_cast<volatile uint32_t *>(address) = value;
}

// Read-modify-write for registers whose other bits must survive.
MMIO_INLINE void mmio_modify32(uint32_t address, uint32_t clear, uint32_t set) {
    mmio_write32(address, (mmio_read32(address) & ~clear) | set);
}

// Calls code at an address with one argument in r0. The address is taken as
// it is: the caller chooses the Thumb bit.
MMIO_INLINE void mmio_call(uint32_t address, uint32_t argument) {
    reinterpret_cast<void (*)(uint32_t)>(address)(argument);
}

#undef MMIO_INLINE
