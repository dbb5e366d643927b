// The board's state, declared once by each part that keeps some: a part
// walks its members with a visitor, naming each, and the same walk saves
// them (a snapshot, a state file) and puts them back. A part never packs
// bytes itself, so a member it declares cannot be saved one way and
// restored another, and a new member is one line beside the others.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vboard {

// A state that cannot be put back: a damaged or truncated record.
class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StateVisitor;

// A struct that walks its own members (no padding bytes saved, so two
// equal states save as equal bytes).
template <class T>
concept VisitsState = requires(T &value, StateVisitor &visitor) { value.state(visitor); };

class StateVisitor {
public:
    virtual ~StateVisitor() = default;
    // Saving reads the members, restoring writes them.
    virtual bool restoring() const = 0;
    // A part's members follow, under its name, until end_part().
    virtual void begin_part(const char *name) = 0;
    virtual void end_part() = 0;

    template <class T>
        requires(std::is_arithmetic_v<T> || std::is_enum_v<T>)
    void field(const char *name, T &value) {
        raw(name, &value, sizeof value);
    }
    template <VisitsState T>
    void field(const char *, T &value) {
        value.state(*this);
    }
    template <class T, size_t N>
    void field(const char *name, T (&values)[N]) {
        for (T &value : values) field(name, value);
    }
    template <class T, size_t N>
    void field(const char *name, std::array<T, N> &values) {
        for (T &value : values) field(name, value);
    }
    template <class A, class B>
    void field(const char *name, std::pair<A, B> &pair) {
        field(name, pair.first);
        field(name, pair.second);
    }
    void field(const char *name, std::string &text) {
        resize(name, text);
        raw(name, text.data(), text.size());
    }
    template <class T>
    void field(const char *name, std::vector<T> &values) {
        resize(name, values);
        for (T &value : values) field(name, value);
    }
    template <class T>
    void field(const char *name, std::deque<T> &values) {
        resize(name, values);
        for (T &value : values) field(name, value);
    }
    template <class T>
    void field(const char *name, std::optional<T> &value) {
        bool present = value.has_value();
        field(name, present);
        if (!present) {
            value.reset();
            return;
        }
        if (!value) value.emplace();
        field(name, *value);
    }

protected:
    // bytes of a member as they are in memory: saved, or overwritten.
    virtual void raw(const char *name, void *bytes, size_t size) = 0;

private:
    template <class Container>
    void resize(const char *name, Container &container) {
        uint64_t count = container.size();
        field(name, count);
        if (restoring()) {
            // A count no record of this size could hold is damage, not a
            // request for gigabytes.
            if (count > MAX_ELEMENTS) throw StateError("a damaged state: a list of " + std::to_string(count));
            container.resize(static_cast<size_t>(count));
        }
    }
    static constexpr uint64_t MAX_ELEMENTS = uint64_t{1} << 28;
};

// Saves into bytes.
class StateWriter final : public StateVisitor {
public:
    bool restoring() const override { return false; }
    void begin_part(const char *) override {}
    void end_part() override {}
    const std::vector<uint8_t> &bytes() const { return bytes_; }
    std::vector<uint8_t> take() { return std::move(bytes_); }

protected:
    void raw(const char *, void *bytes, size_t size) override {
        const auto *from = static_cast<const uint8_t *>(bytes);
        bytes_.insert(bytes_.end(), from, from + size);
    }

private:
    std::vector<uint8_t> bytes_;
};

// Restores from bytes a StateWriter saved; throws StateError where they run
// out, and finish() where some are left over.
class StateReader final : public StateVisitor {
public:
    explicit StateReader(const std::vector<uint8_t> &bytes) : bytes_(bytes) {}
    bool restoring() const override { return true; }
    void begin_part(const char *) override {}
    void end_part() override {}
    void finish() const {
        if (at_ != bytes_.size()) throw StateError("a damaged state: bytes left over");
    }

protected:
    void raw(const char *name, void *bytes, size_t size) override {
        if (size > bytes_.size() - at_) throw StateError(std::string("a damaged state: it ends inside ") + name);
        std::copy_n(bytes_.data() + at_, size, static_cast<uint8_t *>(bytes));
        at_ += size;
    }

private:
    const std::vector<uint8_t> &bytes_;
    size_t at_ = 0;
};

}  // namespace vboard
