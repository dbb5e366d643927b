/*
 * Provides the two XML documents that Stub::transfer() sends to GDB in windows. The target
 * description is a constant, while the memory map is written out from the target's regions at each
 * call. The order of the registers is a contract: GDB counts on from regnum 0, and the same
 * numbers index Target::read_register() and the words of a g reply. A register added or moved here
 * has to change there and in REGISTER_COUNT as well.
 */
#include "target_xml.h"

#include <cstdio>

namespace vboard::gdb {

namespace {

// Registers 0-16 in the order of the m-profile feature, 17-22 the system
// registers; all 32 bits wide so that g is 23 words. No group is named, so
// "info registers" lists the system registers beside the core ones.
constexpr std::string_view TARGET_XML = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
<architecture>arm</architecture>
<feature name="org.gnu.gdb.arm.m-profile">
<reg name="r0" bitsize="32" regnum="0"/>
<reg name="r1" bitsize="32"/>
<reg name="r2" bitsize="32"/>
<reg name="r3" bitsize="32"/>
<reg name="r4" bitsize="32"/>
<reg name="r5" bitsize="32"/>
<reg name="r6" bitsize="32"/>
<reg name="r7" bitsize="32"/>
<reg name="r8" bitsize="32"/>
<reg name="r9" bitsize="32"/>
<reg name="r10" bitsize="32"/>
<reg name="r11" bitsize="32"/>
<reg name="r12" bitsize="32"/>
<reg name="sp" bitsize="32" type="data_ptr"/>
<reg name="lr" bitsize="32"/>
<reg name="pc" bitsize="32" type="code_ptr"/>
<reg name="xpsr" bitsize="32"/>
</feature>
<feature name="org.gnu.gdb.arm.m-system">
<reg name="msp" bitsize="32" type="data_ptr"/>
<reg name="psp" bitsize="32" type="data_ptr"/>
<reg name="primask" bitsize="32"/>
<reg name="basepri" bitsize="32"/>
<reg name="faultmask" bitsize="32"/>
<reg name="control" bitsize="32"/>
</feature>
</target>
)";

const char *type_name(MemoryRegion::Type type) {
    switch (type) {
    case MemoryRegion::Type::RAM: return "ram";
    case MemoryRegion::Type::ROM: return "rom";
    case MemoryRegion::Type::FLASH: return "flash";
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above.
    return "ram";
}

}  // namespace

// The view points at static text, so it can be kept without a copy.
std::string_view target_description() {
    return TARGET_XML;
}

std::string memory_map_xml(std::span<const MemoryRegion> regions) {
    std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
        "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
        "<memory-map>\n";
    // Regions are written in the order given, neither sorted nor merged; with none, the map is an
    // empty element.
    for (const MemoryRegion &region : regions) {
        char line[160];
        // The tag is left open here, because only flash has a property inside it. RAM at
        // 0x20000000 of 128 KB gives a length of 0x00020000.
        std::snprintf(line, sizeof line, "<memory type=\"%s\" start=\"0x%08x\" length=\"0x%08x\"",
                      type_name(region.type), static_cast<unsigned>(region.start),
                      static_cast<unsigned>(region.length));
        xml += line;
        if (region.type == MemoryRegion::Type::FLASH) {
            // The buffer can be used again, as its first text is already in xml. GDB needs the
            // block size to round its erases to whole blocks.
            std::snprintf(line, sizeof line, ">\n<property name=\"blocksize\">0x%x</property>\n</memory>\n",
                          static_cast<unsigned>(region.block_size));
            xml += line;
        } else {
            xml += "/>\n";
        }
    }
    xml += "</memory-map>\n";
    return xml;
}

}  // namespace vboard::gdb
