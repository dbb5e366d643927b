/*
 * Saves a snapshot of the whole board to a new file and puts one back. Saving gathers the snapshot
 * and what identifies the board into Contents, turns that into bytes and appends a hash. Restoring
 * decodes and compares everything before it changes the board, and goes back to a snapshot taken
 * beforehand on a StateError. Both directions walk the same Contents methods, so the order of
 * fields there is the file's layout.
 */
#include "state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "board_snapshot.h"

namespace vboard {

namespace {

// FNV-1a, 64 bits: the file's check and the image's identity. Neither has
// to stand against a forger, only against another image or a damaged file.
uint64_t fnv1a(const uint8_t *bytes, size_t size, uint64_t hash = 0xcbf29ce484222325ull) {
    // The hash so far can be passed in, so hashing pieces one after another gives the same value
    // as hashing them joined. The product wraps at 64 bits, as the algorithm needs.
    for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
    return hash;
}

uint64_t image_hash(const Image &image) {
    uint64_t hash = fnv1a(nullptr, 0);
    for (const auto &segment : image.segments()) {
        // The address counts as well as the bytes, so the same code placed elsewhere is another
        // image.
        hash = fnv1a(reinterpret_cast<const uint8_t *>(&segment.address), sizeof segment.address, hash);
        hash = fnv1a(segment.bytes.data(), segment.bytes.size(), hash);
    }
    return hash;
}

// The header and the snapshot, walked as the board's parts walk theirs.
struct Contents {
    char magic[8] = {};
    uint32_t version = 0;
    uint64_t image = 0;
    uint32_t crystal_hz = 0;
    uint32_t external_ram_bytes = 0;
    uint64_t instructions = 0;
    std::vector<uint8_t> state;
    std::vector<std::vector<uint8_t>> page_kinds;  // per memory: 1 for a page of data, 0 for zeros
    std::vector<uint8_t> data;                     // the data pages, one after the other

    // Kept apart from rest() so that decode can refuse another version before it reads the fields
    // after it.
    void header(StateVisitor &visitor) {
        visitor.field("magic", magic);
        visitor.field("version", version);
    }
    void rest(StateVisitor &visitor) {
        visitor.field("image", image);
        visitor.field("crystal", crystal_hz);
        visitor.field("external RAM", external_ram_bytes);
        visitor.field("instructions", instructions);
        visitor.field("state", state);
        visitor.field("pages", page_kinds);
        visitor.field("data", data);
    }
};

std::string errno_text() { return std::strerror(errno); }

std::vector<uint8_t> encode(Board &board) {
    const BoardSnapshot snapshot(board);
    Contents contents;
    std::copy(std::begin(STATE_FILE_MAGIC), std::end(STATE_FILE_MAGIC), contents.magic);
    contents.version = STATE_FILE_VERSION;
    contents.image = image_hash(board.image());
    contents.crystal_hz = board.clock().crystal_hz();
    contents.external_ram_bytes = board.external_ram_bytes();
    contents.instructions = snapshot.instructions();
    contents.state = snapshot.state();
    for (const auto &pages : snapshot.memories()) {
        std::vector<uint8_t> kinds;
        for (const auto &page : pages) {
            // A zero page leaves only its 0 here: data, null, data gives kinds 1, 0, 1 and two
            // pages in data, the third page's bytes directly after the first's.
            kinds.push_back(page ? 1 : 0);
            if (page) contents.data.insert(contents.data.end(), page->begin(), page->end());
        }
        contents.page_kinds.push_back(std::move(kinds));
    }
    StateWriter writer;
    contents.header(writer);
    contents.rest(writer);
    std::vector<uint8_t> bytes = writer.take();
    // Taken over all the bytes so far and put at the very end; decode cuts it off before hashing
    // again.
    const uint64_t check = fnv1a(bytes.data(), bytes.size());
    const auto *check_bytes = reinterpret_cast<const uint8_t *>(&check);
    bytes.insert(bytes.end(), check_bytes, check_bytes + sizeof check);
    return bytes;
}

// The snapshot in bytes, or why they are not one for this board.
std::string decode(Board &board, std::vector<uint8_t> bytes, std::optional<BoardSnapshot> &snapshot) {
    Contents contents;
    // At least 8 + 4 + 8 = 20 bytes, for magic, version and check; with fewer, subtracting the
    // check's size below could wrap.
    if (bytes.size() < sizeof contents.magic + sizeof contents.version + sizeof(uint64_t) ||
        !std::equal(std::begin(STATE_FILE_MAGIC), std::end(STATE_FILE_MAGIC), bytes.begin())) {
        return "not a board state file";
    }
    uint64_t check = 0;
    std::memcpy(&check, bytes.data() + bytes.size() - sizeof check, sizeof check);
    bytes.resize(bytes.size() - sizeof check);
    StateReader reader(bytes);
    contents.header(reader);
    // Looked at before the check, so damage to the version's own bytes is reported as another
    // version.
    if (contents.version != STATE_FILE_VERSION) {
        return "a state file of format version " + std::to_string(contents.version) + "; this board reads version " +
               std::to_string(STATE_FILE_VERSION);
    }
    if (fnv1a(bytes.data(), bytes.size()) != check) return "the state file is damaged (its check does not match)";
    contents.rest(reader);
    reader.finish();
    if (contents.image != image_hash(board.image())) return "the state file is of another firmware image";
    if (contents.crystal_hz != board.clock().crystal_hz() ||
        contents.external_ram_bytes != board.external_ram_bytes()) {
        return "the state file is of a board with another crystal or external RAM (" +
               std::to_string(contents.crystal_hz) + " Hz, " + std::to_string(contents.external_ram_bytes) +
               " bytes of external RAM)";
    }
    BoardSnapshot::Memories memories;
    size_t at = 0;
    for (const auto &kinds : contents.page_kinds) {
        std::vector<BoardSnapshot::Page> pages;
        for (uint8_t kind : kinds) {
            if (kind == 0) {
                pages.push_back(nullptr);
                continue;
            }
            // The subtraction cannot wrap, since at grows only after this test has passed. With a
            // page and a half left, one page is taken and the next throws, for restore_state to
            // catch.
            if (contents.data.size() - at < BoardSnapshot::PAGE_BYTES) throw StateError("a damaged state: pages");
            pages.push_back(std::make_shared<const std::vector<uint8_t>>(
                contents.data.begin() + static_cast<std::ptrdiff_t>(at),
                contents.data.begin() + static_cast<std::ptrdiff_t>(at + BoardSnapshot::PAGE_BYTES)));
            at += BoardSnapshot::PAGE_BYTES;
        }
        memories.push_back(std::move(pages));
    }
    snapshot.emplace(std::move(contents.state), std::move(memories), contents.instructions);
    return "";
}

}  // namespace

std::string save_state(Board &board, const std::string &path) {
    const std::vector<uint8_t> bytes = encode(board);
    // O_EXCL: a file that is there, or comes meanwhile, is not written over.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno == EEXIST ? "cannot save the state to " + path + ": the file exists (nothing written over it)"
                               : "cannot save the state to " + path + ": " + errno_text();
    }
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part: if 4096 of 10000 bytes go, done becomes 4096 and the next
        // call offers the other 5904.
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // Fetched first, because close and unlink may change errno. The unfinished file is
            // then removed, as it would make a later save to this path fail with EEXIST.
            const std::string why = errno_text();
            ::close(fd);
            ::unlink(path.c_str());
            return "cannot save the state to " + path + ": " + why;
        }
        done += static_cast<size_t>(wrote);
    }
    // close can be the first to report a write that failed late, so the save counts as done only
    // after it.
    if (::close(fd) != 0) {
        const std::string why = errno_text();
        ::unlink(path.c_str());
        return "cannot save the state to " + path + ": " + why;
    }
    return "";
}

std::string restore_state(Board &board, const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return "cannot read the state file " + path + ": " + errno_text();
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return "cannot read the state file " + path + ": " + errno_text();
    std::optional<BoardSnapshot> snapshot;
    // The board as it is, to go back to if the file's state does not fit.
    const BoardSnapshot before(board);
    try {
        const std::string refused = decode(board, std::move(bytes), snapshot);
        if (!refused.empty()) return path + ": " + refused;
        snapshot->restore(board);
    } catch (const StateError &error) {
        // The error can come from decode, or from restore with the board perhaps partly changed;
        // going back covers both.
        before.restore(board);
        return path + ": " + error.what();
    }
    return "";
}

}  // namespace vboard
