// Registers declared once, by offset, each with its name, width, mode and
// reset value, and with what a read returns and what a write does where
// that is more than holding a value. Accesses of any width arrive here as
// the firmware made them (the bus has traced and masked them already); the
// block splits them into its registers, lowest address first, so a
// half-word access reaches both byte registers it covers. A register wider
// than the part accessed is read whole, and written by read-modify-write of
// the bytes accessed; a read-only register ignores every write that covers
// any of its bytes, whatever the access's width or address.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "peripheral.h"

namespace vboard {

class RegisterBlock : public Peripheral {
public:
    using Read = std::function<uint32_t()>;
    using Write = std::function<void(uint32_t)>;

    enum class Mode {
        READ_WRITE,  // holds what is written (the bits in `writable`)
        READ_ONLY,   // writes are ignored
        WRITE_ONLY,  // reads as 0; what is written is kept for the model
    };

    struct Declaration {
        std::string name;
        uint32_t offset;
        unsigned width;  // 1, 2 or 4 bytes
        Mode mode = Mode::READ_WRITE;
        uint32_t reset = 0;
        uint32_t writable = 0xFFFFFFFF;  // bits a write changes; others keep their value
    };

    // One declared register. Its behaviour is set once, right after it is
    // declared; without any it holds its value.
    class Register {
    public:
        // A read that is computed (a status) instead of the value held.
        Register &reads(Read read);
        // A write that does something; it receives the register's new
        // value, the bytes not accessed as they read.
        Register &writes(Write write);
        // A register whose read does something (takes a byte, counts a
        // poll) says with peek what it holds without doing it.
        Register &peeks(Read peek);
        // Names of the byte lanes, lowest first, for accesses of a byte.
        Register &lanes(std::initializer_list<const char *> names);
        // The name of the register that a write reaches at this address,
        // where that is another one than a read reaches (RDR / TDR).
        Register &written_as(const char *name);

        uint32_t value() const { return value_; }
        void set(uint32_t value) { value_ = value; }
        uint32_t &value_ref() { return value_; }
        const Declaration &declaration() const { return declared_; }

    private:
        friend class RegisterBlock;
        explicit Register(const Declaration &declared) : declared_(declared), value_(declared.reset) {}

        Declaration declared_;
        Read read_;
        Write write_;
        Read peek_;
        std::vector<const char *> lanes_;
        const char *written_as_ = nullptr;
        uint32_t value_;
    };

    explicit RegisterBlock(uint32_t size) : at_(size, NONE) {}
    RegisterBlock(const RegisterBlock &) = delete;
    RegisterBlock &operator=(const RegisterBlock &) = delete;

    uint32_t read(uint32_t offset, unsigned width) override;
    uint32_t peek(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    bool handles(uint32_t offset, unsigned width) const final;
    // Every register back to its reset value. Models that keep state of
    // their own beside the registers reset it too, and call this.
    void reset() override;
    std::string register_name(uint32_t offset, unsigned width, bool write) const final;
    // The registers' values, then the model's own members.
    void state(StateVisitor &visitor) final;

protected:
    // What the model keeps beside its registers, declared in the same
    // place as them; a model that keeps nothing else says so with an
    // empty one.
    virtual void own_state(StateVisitor &visitor) = 0;
    Register &declare(const Declaration &declaration);
    // The register declared at offset; the model's own use, so one that is
    // not there is a mistake in the model.
    Register &at_offset(uint32_t offset);
    const Register &at_offset(uint32_t offset) const;

private:
    static constexpr uint16_t NONE = 0xFFFF;

    // The register that covers offset, or none.
    Register *covering(uint32_t offset);
    const Register *covering(uint32_t offset) const;
    static uint32_t read_register(const Register &reg);
    static void write_register(Register &reg, uint32_t value);
    uint32_t gather(uint32_t offset, unsigned width, bool peeking);

    // A deque keeps each register where it is as more are declared, so the
    // references handed out stay good.
    std::deque<Register> registers_;
    std::vector<uint16_t> at_;  // register index by byte offset
};

}  // namespace vboard
