#include "emulator/classic.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <cardimage/image.hpp>
#include <cardrules/card_types.hpp>

namespace emulator {

namespace {

namespace rules = cardrules::classic;
namespace access = cardrules::access;

constexpr std::size_t block_size = rules::block_size;
constexpr std::size_t key_a_at = rules::trailer_key_a, key_b_at = rules::trailer_key_b,
                      bits_at = rules::trailer_access_bits;
constexpr std::size_t key_size = rules::key_size;
// The rights to the access bits cover the general purpose byte after them.
constexpr std::size_t bits_size = key_b_at - bits_at;

access::Key rights_key(KeyType type) noexcept { return type == KeyType::A ? access::Key::A : access::Key::B; }

bool allowed(access::Keys keys, KeyType used) noexcept { return access::allows(keys, rights_key(used)); }

}  // namespace

ClassicCard::ClassicCard(ClassicSize size, std::vector<std::uint8_t> uid, std::uint16_t atqa, std::uint8_t sak,
                         std::vector<std::uint8_t> memory, std::vector<bool> known_bytes)
    : Card(std::move(uid), atqa, sak), size_(size), memory_(std::move(memory)) {
    if (memory_.size() != rules::byte_count(size))
        throw std::invalid_argument("a Classic card of this size holds " + std::to_string(rules::byte_count(size)) +
                                    " bytes");
    set_known(std::move(known_bytes), memory_.size());
}

std::optional<std::size_t> ClassicCard::sector_of(std::size_t block) const noexcept {
    if (block >= blocks()) return std::nullopt;
    return rules::sector_of_block(block);
}

std::span<std::uint8_t, 16> ClassicCard::block_bytes(std::size_t block) noexcept {
    return std::span<std::uint8_t, 16>(memory_.data() + block * block_size, block_size);
}

void ClassicCard::end_session() { auth_sector_.reset(); }

void ClassicCard::restore_kept_memory(std::span<const std::uint8_t> earlier) noexcept {
    std::copy_n(earlier.begin(), std::min(earlier.size(), memory_.size()), memory_.begin());
    auth_access_ = sector_access();
}

Reply ClassicCard::authenticate_block(KeyType type, std::uint8_t block, const std::optional<ClassicKey>& key) {
    const auto sector = sector_of(block);
    if (!sector) return Reply::fail(Status::BadArgument);
    return authenticate_sector(type, static_cast<std::uint8_t>(*sector), key);
}

Reply ClassicCard::authenticate_sector(KeyType type, std::uint8_t sector, const std::optional<ClassicKey>& key) {
    if (sector >= sectors()) return Reply::fail(Status::BadArgument);
    const auto t = block_bytes(trailer(sector));
    const std::size_t key_at = type == KeyType::A ? key_a_at : key_b_at;
    const auto stored = t.subspan(key_at, key_size);
    // A key the image does not know matches no key the reader can send.
    const bool key_known = known(trailer(sector) * block_size + key_at, key_size);
    if (!key || !key_known || !std::equal(stored.begin(), stored.end(), key->begin())) {
        // The card stops answering after a failed authentication and must be selected anew.
        drop();
        return Reply::fail(Status::AuthFailed);
    }
    auth_sector_ = sector;
    auth_key_ = type;
    auth_access_ = sector_access();
    set_state(State::Authenticated);
    return Reply::ok();
}

ClassicCard::SectorAccess ClassicCard::sector_access() const noexcept {
    if (!auth_sector_) return {};
    const std::size_t trailer_at = trailer(*auth_sector_) * block_size;
    // Inconsistent access bits block the sector for good; unknown ones give no rights to go by.
    if (!known(trailer_at + bits_at, 3)) return {Status::CardRefused};
    const auto groups = access::decode(std::span<const std::uint8_t, 3>(memory_.data() + trailer_at + bits_at, 3));
    if (!groups) return {Status::CardRefused};
    // Key B that can be read as data does not serve as a key: every access after it is refused.
    if (auth_key_ == KeyType::B && access::key_b_readable((*groups)[3])) return {Status::AccessDenied};
    return {Status::Ok, *groups};
}

Reply ClassicCard::read(std::uint8_t block) {
    if (block >= blocks()) return Reply::fail(Status::BadArgument);
    const auto a = access_to(block);
    if (a.status != Status::Ok) return Reply::fail(a.status);
    const auto b = block_bytes(block);
    const std::size_t at = block * block_size;
    if (!rules::is_trailer(block)) {
        if (!allowed(access::data_rights(a.bits).read, auth_key_)) return Reply::fail(Status::AccessDenied);
        if (!known(at, block_size)) return Reply::fail(Status::CardRefused);
        return {Status::Ok, ReplyData(b.begin(), b.end())};  // made in place: the read of every dump
    }
    ReplyData out(b.begin(), b.end());
    const auto& r = access::trailer_rights(a.bits);
    std::fill_n(out.begin() + key_a_at, key_size, 0);  // key A is never readable
    if (!allowed(r.read_access_bits, auth_key_)) std::fill_n(out.begin() + bits_at, bits_size, 0);
    if (!allowed(r.read_key_b, auth_key_)) std::fill_n(out.begin() + key_b_at, key_size, 0);
    // Only what the read shows must be known: hidden keys read as zeros whatever they are.
    const bool shown_known = (!allowed(r.read_access_bits, auth_key_) || known(at + bits_at, bits_size)) &&
                             (!allowed(r.read_key_b, auth_key_) || known(at + key_b_at, key_size));
    if (!shown_known) return Reply::fail(Status::CardRefused);
    return Reply::ok(out);
}

Reply ClassicCard::write(std::uint8_t block, std::span<const std::uint8_t, 16> data) {
    if (block >= blocks()) return Reply::fail(Status::BadArgument);
    const auto a = access_to(block);
    if (a.status != Status::Ok) return Reply::fail(a.status);
    if (block == 0) return Reply::fail(Status::CardRefused);
    auto b = block_bytes(block);
    if (!rules::is_trailer(block)) {
        if (!allowed(access::data_rights(a.bits).write, auth_key_)) return Reply::fail(Status::AccessDenied);
        std::copy(data.begin(), data.end(), b.begin());
        mark_known(block * block_size, block_size);
        changed();
        return Reply::ok();
    }
    // The card writes the parts of a trailer the key may write and keeps the others.
    const auto& r = access::trailer_rights(a.bits);
    const bool key_a = allowed(r.write_key_a, auth_key_), bits = allowed(r.write_access_bits, auth_key_),
               key_b = allowed(r.write_key_b, auth_key_);
    if (!key_a && !bits && !key_b) return Reply::fail(Status::AccessDenied);
    const auto put = [&](std::size_t offset, std::size_t count) {
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), count,
                    b.begin() + static_cast<std::ptrdiff_t>(offset));
        mark_known(block * block_size + offset, count);
    };
    if (key_a) put(key_a_at, key_size);
    if (bits) put(bits_at, bits_size);
    if (key_b) put(key_b_at, key_size);
    auth_access_ = sector_access();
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
    const auto& rights = access::data_rights(from.bits);
    const access::Keys needed = op == ValueOp::Increment ? rights.increment : rights.decrement;
    if (!allowed(needed, auth_key_)) return Reply::fail(Status::AccessDenied);
    const auto s = block_bytes(src);
    if (!known(src * block_size, block_size)) return Reply::fail(Status::CardRefused);
    const auto current = rules::decode_value_block(s);
    if (!current) return Reply::fail(Status::ValueFormat);

    std::int64_t result = current->value;
    if (op == ValueOp::Increment) result += operand;
    if (op == ValueOp::Decrement) result -= operand;
    if (result < std::numeric_limits<std::int32_t>::min() || result > std::numeric_limits<std::int32_t>::max())
        return Reply::fail(Status::ValueFormat);

    // Transfer: needs the decrement right on the destination.
    if (!allowed(access::data_rights(access_to(dst).bits).decrement, auth_key_))
        return Reply::fail(Status::AccessDenied);
    if (dst == 0) return Reply::fail(Status::CardRefused);
    // The address byte travels with the value.
    const auto out = rules::encode_value_block(static_cast<std::int32_t>(result), current->address);
    auto d = block_bytes(dst);
    if (!std::equal(out.begin(), out.end(), d.begin()) || !known(dst * block_size, block_size)) {
        std::copy(out.begin(), out.end(), d.begin());
        mark_known(dst * block_size, block_size);
        changed();
    }
    return Reply::ok();
}

cardimage::Image ClassicCard::snapshot() const {
    return image_of(cardrules::classic_type(size_).value_or(cardrules::CardType::Classic1K), memory_);
}

}  // namespace emulator
