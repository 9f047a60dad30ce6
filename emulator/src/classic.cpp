#include "emulator/classic.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <cardimage/image.hpp>

namespace emulator {

namespace {

constexpr std::size_t block_size = 16;
constexpr std::size_t small_sectors = 32;  // 4K: sectors 0 to 31 have 4 blocks, 32 to 39 have 16

std::size_t memory_of(ClassicSize size) {
    switch (size) {
        case ClassicSize::Mini: return 320;
        case ClassicSize::K1: return 1024;
        case ClassicSize::K2: return 2048;
        case ClassicSize::K4: return 4096;
    }
    return 0;
}

std::int32_t le32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                     static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

// Value, complement, value; address, complement, address, complement.
bool is_value_block(std::span<const std::uint8_t, 16> b) {
    for (int i = 0; i < 4; ++i)
        if (b[i] != b[8 + i] || b[i] != static_cast<std::uint8_t>(~b[4 + i])) return false;
    return b[12] == b[14] && b[13] == b[15] && b[12] == static_cast<std::uint8_t>(~b[13]);
}

}  // namespace

std::array<std::uint8_t, 16> value_block(std::int32_t value, std::uint8_t address) noexcept {
    std::array<std::uint8_t, 16> b{};
    const auto u = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) {
        b[i] = b[8 + i] = static_cast<std::uint8_t>(u >> (8 * i));
        b[4 + i] = static_cast<std::uint8_t>(~b[i]);
    }
    b[12] = b[14] = address;
    b[13] = b[15] = static_cast<std::uint8_t>(~address);
    return b;
}

ClassicCard::ClassicCard(ClassicSize size, std::vector<std::uint8_t> uid, std::uint16_t atqa, std::uint8_t sak,
                         std::vector<std::uint8_t> memory)
    : Card(std::move(uid), atqa, sak), size_(size), memory_(std::move(memory)) {
    if (memory_.size() != memory_of(size))
        throw std::invalid_argument("a Classic card of this size holds " + std::to_string(memory_of(size)) + " bytes");
}

std::size_t ClassicCard::sectors() const noexcept {
    switch (size_) {
        case ClassicSize::Mini: return 5;
        case ClassicSize::K1: return 16;
        case ClassicSize::K2: return 32;
        case ClassicSize::K4: return 40;
    }
    return 0;
}

std::size_t ClassicCard::first_block(std::size_t sector) const noexcept {
    return sector < small_sectors ? sector * 4 : small_sectors * 4 + (sector - small_sectors) * 16;
}

std::size_t ClassicCard::trailer(std::size_t sector) const noexcept {
    return first_block(sector) + (sector < small_sectors ? 3 : 15);
}

std::optional<std::size_t> ClassicCard::sector_of(std::size_t block) const noexcept {
    if (block >= blocks()) return std::nullopt;
    return sector_of_block(block);
}

std::size_t ClassicCard::group_of(std::size_t block) const noexcept {
    const std::size_t sector = *sector_of(block);
    const std::size_t offset = block - first_block(sector);
    // A 16-block sector shares one group among five blocks; its trailer is group 3.
    return sector < small_sectors ? offset : std::min<std::size_t>(offset / 5, 3);
}

std::span<std::uint8_t, 16> ClassicCard::block_bytes(std::size_t block) noexcept {
    return std::span<std::uint8_t, 16>(memory_.data() + block * block_size, block_size);
}

void ClassicCard::end_session() { auth_sector_.reset(); }

Reply ClassicCard::authenticate_block(KeyType type, std::uint8_t block, const std::optional<ClassicKey>& key) {
    const auto sector = sector_of(block);
    if (!sector) return Reply::fail(Status::BadArgument);
    return authenticate_sector(type, static_cast<std::uint8_t>(*sector), key);
}

Reply ClassicCard::authenticate_sector(KeyType type, std::uint8_t sector, const std::optional<ClassicKey>& key) {
    if (sector >= sectors()) return Reply::fail(Status::BadArgument);
    const auto t = block_bytes(trailer(sector));
    const auto stored = type == KeyType::A ? t.subspan<0, 6>() : t.subspan<10, 6>();
    if (!key || !std::equal(stored.begin(), stored.end(), key->begin())) {
        // The card stops answering after a failed authentication and must be selected anew.
        drop();
        return Reply::fail(Status::AuthFailed);
    }
    auth_sector_ = sector;
    auth_key_ = type;
    set_state(State::Authenticated);
    return Reply::ok();
}

ClassicCard::Access ClassicCard::access_to(std::size_t block) const noexcept {
    const auto sector = sector_of(block);
    if (!sector || !auth_sector_ || *auth_sector_ != *sector) return {Status::AccessDenied, 0, 0};
    const std::uint8_t* t = memory_.data() + trailer(*sector) * block_size;
    const auto groups = decode_access(std::span<const std::uint8_t, 3>(t + 6, 3));
    // Inconsistent access bits block the sector for good.
    if (!groups) return {Status::CardRefused, 0, 0};
    // Key B that can be read as data does not serve as a key: every access after it is refused.
    if (auth_key_ == KeyType::B && key_b_readable((*groups)[3])) return {Status::AccessDenied, 0, 0};
    return {Status::Ok, (*groups)[group_of(block)], (*groups)[3]};
}

Reply ClassicCard::read(std::uint8_t block) {
    if (block >= blocks()) return Reply::fail(Status::BadArgument);
    const auto a = access_to(block);
    if (a.status != Status::Ok) return Reply::fail(a.status);
    const auto b = block_bytes(block);
    ReplyData out(b.begin(), b.end());
    if (block != trailer(*sector_of(block))) {
        if (!allows(data_rights(a.bits).read, auth_key_)) return Reply::fail(Status::AccessDenied);
        return Reply::ok(out);
    }
    const auto& r = trailer_rights(a.bits);
    std::fill_n(out.begin(), 6, 0);  // key A is never readable
    if (!allows(r.read_access, auth_key_)) std::fill_n(out.begin() + 6, 4, 0);
    if (!allows(r.read_key_b, auth_key_)) std::fill_n(out.begin() + 10, 6, 0);
    return Reply::ok(out);
}

Reply ClassicCard::write(std::uint8_t block, std::span<const std::uint8_t, 16> data) {
    if (block >= blocks()) return Reply::fail(Status::BadArgument);
    const auto a = access_to(block);
    if (a.status != Status::Ok) return Reply::fail(a.status);
    if (block == 0) return Reply::fail(Status::CardRefused);
    auto b = block_bytes(block);
    if (block != trailer(*sector_of(block))) {
        if (!allows(data_rights(a.bits).write, auth_key_)) return Reply::fail(Status::AccessDenied);
        std::copy(data.begin(), data.end(), b.begin());
        changed();
        return Reply::ok();
    }
    // The card writes the parts of a trailer the key may write and keeps the others.
    const auto& r = trailer_rights(a.bits);
    const bool key_a = allows(r.write_key_a, auth_key_), bits = allows(r.write_access, auth_key_),
               key_b = allows(r.write_key_b, auth_key_);
    if (!key_a && !bits && !key_b) return Reply::fail(Status::AccessDenied);
    if (key_a) std::copy_n(data.begin(), 6, b.begin());
    if (bits) std::copy_n(data.begin() + 6, 4, b.begin() + 6);
    if (key_b) std::copy_n(data.begin() + 10, 6, b.begin() + 10);
    changed();
    return Reply::ok();
}

Reply ClassicCard::value(ValueOp op, std::uint8_t src, std::int32_t operand, std::uint8_t dst) {
    if (src >= blocks() || dst >= blocks() || sector_of(src) != sector_of(dst)) return Reply::fail(Status::BadArgument);
    const std::size_t sector = *sector_of(src);
    if (src == trailer(sector) || dst == trailer(sector)) {
        const auto a = access_to(src);
        return Reply::fail(a.status == Status::Ok ? Status::AccessDenied : a.status);
    }
    const auto from = access_to(src);
    if (from.status != Status::Ok) return Reply::fail(from.status);
    const auto& rights = data_rights(from.bits);
    const Keys needed = op == ValueOp::Increment ? rights.increment : rights.decrement;
    if (!allows(needed, auth_key_)) return Reply::fail(Status::AccessDenied);
    const auto s = block_bytes(src);
    if (!is_value_block(s)) return Reply::fail(Status::ValueFormat);

    std::int64_t result = le32(s.data());
    if (op == ValueOp::Increment) result += operand;
    if (op == ValueOp::Decrement) result -= operand;
    if (result < std::numeric_limits<std::int32_t>::min() || result > std::numeric_limits<std::int32_t>::max())
        return Reply::fail(Status::ValueFormat);

    // Transfer: needs the decrement right on the destination.
    if (!allows(data_rights(access_to(dst).bits).decrement, auth_key_)) return Reply::fail(Status::AccessDenied);
    if (dst == 0) return Reply::fail(Status::CardRefused);
    // The address byte travels with the value.
    const auto out = value_block(static_cast<std::int32_t>(result), s[12]);
    auto d = block_bytes(dst);
    if (!std::equal(out.begin(), out.end(), d.begin())) {
        std::copy(out.begin(), out.end(), d.begin());
        changed();
    }
    return Reply::ok();
}

cardimage::Image ClassicCard::snapshot() const {
    return image_of(size_ == ClassicSize::Mini ? cardimage::Family::ClassicMini
                   : size_ == ClassicSize::K1 ? cardimage::Family::Classic1K
                   : size_ == ClassicSize::K2 ? cardimage::Family::Classic2K
                                              : cardimage::Family::Classic4K, memory_);
}

}  // namespace emulator
