#include "emulator/card.hpp"

#include <algorithm>
#include <stdexcept>

#include <cardimage/image.hpp>
#include <cardimage/known.hpp>
#include <cardrules/uid.hpp>

namespace emulator {

Card::Card(std::vector<std::uint8_t> uid, std::uint16_t atqa, std::uint8_t sak)
    : uid_(std::move(uid)), atqa_(atqa), sak_(sak) {
    if (cardrules::uid::cascade_levels(uid_.size()) == 0)
        throw std::invalid_argument("a card UID has 4, 7 or 10 bytes");
}

Card::~Card() = default;

std::size_t Card::cascade_levels() const noexcept { return cardrules::uid::cascade_levels(uid_.size()); }

// Every level but the last carries the cascade tag and three UID bytes, the last level four;
// a level past the last gives the last level's bytes (callers ask every card in the field).
std::array<std::uint8_t, 4> Card::cascade_bytes(std::size_t level) const {
    // The UID's length was checked when the card was made, so every level in range has bytes.
    return cardrules::uid::level_bytes(uid_, std::clamp<std::size_t>(level, 1, cascade_levels())).value();
}

std::uint8_t Card::sak_at(std::size_t level) const noexcept {
    return level < cascade_levels() ? cardrules::uid::sak_uid_incomplete : sak_;
}

void Card::power_up() {
    end_session();
    state_ = State::Idle;
    level_ = 1;
    from_halt_ = false;
}

bool Card::wake(bool wupa) {
    if (state_ == State::Idle || (wupa && state_ == State::Halt)) {
        from_halt_ = state_ == State::Halt;
        state_ = State::Ready;
        level_ = 1;
        return true;
    }
    drop();
    return false;
}

void Card::select_level() {
    if (level_ < cascade_levels()) {
        ++level_;
        return;
    }
    state_ = State::Active;
}

void Card::drop() {
    // A card in the -4 protocol ignores everything that is not a block of that protocol.
    if (state_ == State::Protocol || state_ == State::Idle || state_ == State::Halt) return;
    end_session();
    state_ = from_halt_ ? State::Halt : State::Idle;
    level_ = 1;
}

void Card::halt() {
    end_session();
    state_ = State::Halt;
    level_ = 1;
    from_halt_ = false;
}

void Card::keep_image(cardimage::Image&& image) {
    image.memory = {};
    image.known = {};
    image_ = std::make_shared<cardimage::Image>(std::move(image));
}

cardimage::Image Card::image_of(cardimage::Family family, std::span<const std::uint8_t> memory) const {
    cardimage::Image image = image_ ? *image_ : cardimage::Image{};
    image.family = family;
    image.uid = uid_;
    image.atqa = atqa_;
    image.sak = sak_;
    image.memory.assign(memory.begin(), memory.end());
    image.known = known_.empty() ? std::vector<bool>(memory.size(), true) : known_;
    return image;
}

void Card::set_known(std::vector<bool>&& known, std::size_t memory_size) {
    if (!known.empty() && known.size() != memory_size)
        throw std::invalid_argument("the known flags do not match the card's memory");
    // Every byte known is kept as no flags at all, which is the common case and costs nothing.
    if (cardimage::all_set(known))
        known_ = {};
    else
        known_ = std::move(known);
}

bool Card::all_known(std::size_t offset, std::size_t count) const noexcept {
    const auto first = known_.begin() + static_cast<std::ptrdiff_t>(offset);
    return std::find(first, first + static_cast<std::ptrdiff_t>(count), false) ==
           first + static_cast<std::ptrdiff_t>(count);
}

void Card::mark_known(std::size_t offset, std::size_t count) {
    if (known_.empty()) return;
    std::fill_n(known_.begin() + static_cast<std::ptrdiff_t>(offset), count, true);
}

Reply Card::authenticate_sector(KeyType, std::uint8_t, const std::optional<ClassicKey>&) {
    return Reply::fail(Status::NotSupported);
}
Reply Card::authenticate_block(KeyType, std::uint8_t, const std::optional<ClassicKey>&) {
    return Reply::fail(Status::NotSupported);
}
Reply Card::read(std::uint8_t) { return Reply::fail(Status::NotSupported); }
Reply Card::write(std::uint8_t, std::span<const std::uint8_t, 16>) { return Reply::fail(Status::NotSupported); }
Reply Card::write_page(std::uint8_t, std::span<const std::uint8_t, 4>) { return Reply::fail(Status::NotSupported); }
Reply Card::value(ValueOp, std::uint8_t, std::int32_t, std::uint8_t) { return Reply::fail(Status::NotSupported); }
Reply Card::shc_authenticate(std::uint8_t, std::span<const std::uint8_t, 4>) {
    return Reply::fail(Status::NotSupported);
}
Reply Card::shc_read(std::uint8_t) { return Reply::fail(Status::NotSupported); }
Reply Card::shc_write(std::uint8_t, std::span<const std::uint8_t, 4>) { return Reply::fail(Status::NotSupported); }
Reply Card::rats(std::uint8_t) { return Reply::fail(Status::NotSupported); }
BlockAnswer Card::block(std::span<const std::uint8_t>, BlockOut) { return {}; }

}  // namespace emulator
