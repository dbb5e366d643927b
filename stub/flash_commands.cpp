// Flash programming as the family's flash drivers do it: programming mode
// through FASZR (with the read back that makes it take effect), the unlock
// cycles at the two command addresses, then data polling (DQ7, DQ5) for a
// half-word and toggle polling (DQ6, DQ5) for an erase. A time limit seen
// (DQ5) is a failure when the status still says busy on the next read;
// the read/reset command then puts the flash back into read mode.
#include "flash_commands.h"

#include "flash_interface.h"
#include "mmio.h"
#include "stub_protocol.h"

namespace {

using namespace chip::flash;

void set_mode(uint32_t mode) {
    mmio_write32(FASZR, mode);
    (void)mmio_read32(FASZR);
}

void unlock() {
    mmio_write16(COMMAND_ADDRESS_1, UNLOCK_1);
    mmio_write16(COMMAND_ADDRESS_2, UNLOCK_2);
}

// Two reads whose DQ6 agree: the operation is over.
bool erase_done(uint32_t address) {
    for (;;) {
        uint32_t first = mmio_read16(address), second = mmio_read16(address);
        if (((first ^ second) & DQ6) == 0) return true;
        if (first & DQ5) {
            first = mmio_read16(address);
            second = mmio_read16(address);
            return ((first ^ second) & DQ6) == 0;
        }
    }
}

// DQ7 reads as the data's bit 7: the half-word is programmed.
bool programmed(uint32_t address, uint32_t data) {
    for (;;) {
        uint32_t status = mmio_read16(address);
        if (((status ^ data) & DQ7) == 0) return true;
        if (status & DQ5) return ((mmio_read16(address) ^ data) & DQ7) == 0;
    }
}

uint32_t failed_at(uint32_t address) {
    mmio_write16(COMMAND_ADDRESS_1, READ_RESET);
    set_mode(FASZR_RUN);
    return address;
}

}  // namespace

uint32_t flash_erase_sector(uint32_t address) {
    set_mode(FASZR_PROGRAMMING);
    // A sector is two halves side by side; each takes an erase of its own.
    for (uint32_t half = address; half <= address + HALF_SELECT; half += HALF_SELECT) {
        unlock();
        mmio_write16(COMMAND_ADDRESS_1, ERASE);
        unlock();
        mmio_write16(half, SECTOR_ERASE);
        if (!erase_done(half)) return failed_at(half);
    }
    set_mode(FASZR_RUN);
    return stub_protocol::FLASH_DONE;
}

uint32_t flash_program(uint32_t destination, uint32_t source, uint32_t length) {
    set_mode(FASZR_PROGRAMMING);
    for (uint32_t offset = 0; offset < length; offset += 2) {
        uint32_t data = mmio_read16(source + offset);
        unlock();
        mmio_write16(COMMAND_ADDRESS_1, PROGRAM);
        mmio_write16(destination + offset, data);
        if (!programmed(destination + offset, data)) return failed_at(destination + offset);
    }
    set_mode(FASZR_RUN);
    return stub_protocol::FLASH_DONE;
}

uint32_t flash_blank_check(uint32_t address, uint32_t length) {
    for (uint32_t offset = 0; offset < length; ++offset) {
        if (mmio_read8(address + offset) != 0xFF) return address + offset;
    }
    return stub_protocol::FLASH_DONE;
}
