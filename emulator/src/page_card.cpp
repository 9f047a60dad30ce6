#include "emulator/page_card.hpp"

#include <algorithm>
#include <stdexcept>

#include <cardimage/image.hpp>
#include <cardrules/page_cards.hpp>

namespace emulator {

namespace {

constexpr std::size_t page_size = 4;
constexpr std::size_t lock_page = 2;
constexpr std::size_t otp_page = 3;

std::vector<std::uint8_t> uid_from_pages(std::span<const std::uint8_t> memory) {
    if (memory.size() < 3 * page_size) throw std::invalid_argument("a page card needs at least pages 0 to 2");
    return {memory[0], memory[1], memory[2], memory[4], memory[5], memory[6], memory[7]};
}

// Bits of static lock byte 0 and 1 that a block-locking bit freezes, as a 16-bit mask (byte 0
// low): BL-OTP freezes L3, BL 9-4 freezes L4 to L9, BL 15-10 freezes L10 to L15.
std::uint16_t frozen_lock_bits(std::uint8_t lock0) {
    std::uint16_t frozen = 0;
    if (lock0 & 0x01) frozen |= 0x0008;
    if (lock0 & 0x02) frozen |= 0x03F0;
    if (lock0 & 0x04) frozen |= 0xFC00;
    return frozen;
}

}  // namespace

PageLayout PageLayout::of(cardimage::Family family) {
    const auto type = cardimage::page_card_type(family);
    if (!type) throw std::invalid_argument(std::string(cardimage::family_name(family)) + " is not a page card");
    const auto& card = cardrules::geometry(*type);
    return {family,           *type, card.pages, card.dynamic_lock, card.pages_per_dynamic_bit, card.secret_first,
            card.secret_count};
}

std::vector<std::uint8_t> page_card_header(std::span<const std::uint8_t, 7> uid) {
    const auto check = cardrules::uid_check_bytes(uid);
    return {uid[0], uid[1], uid[2], check[0], uid[3], uid[4], uid[5], uid[6], check[1], 0x48, 0x00, 0x00};
}

PageCard::PageCard(PageLayout layout, std::uint16_t atqa, std::uint8_t sak, std::vector<std::uint8_t> memory,
                   std::vector<bool> known_bytes)
    : Card(uid_from_pages(memory), atqa, sak), layout_(layout), memory_(std::move(memory)) {
    if (memory_.size() != layout_.pages * page_size)
        throw std::invalid_argument("this page card holds " + std::to_string(layout_.pages) + " pages");
    set_known(std::move(known_bytes), memory_.size());
}

bool PageCard::page_locked(std::size_t page) const noexcept {
    if (page < lock_page) return true;
    if (page == lock_page) return false;
    const auto bit = cardrules::lock_bit(cardrules::geometry(layout_.type), page);
    if (!bit) return false;
    const std::size_t at = bit->page * page_size + bit->byte;
    // A lock bit the image does not know might be set: the page is taken as locked.
    if (!known(at, 1)) return true;
    return (memory_[at] & bit->mask) != 0;
}

Reply PageCard::read(std::uint8_t page) {
    if (page >= layout_.pages) return Reply::fail(Status::BadArgument);
    ReplyData out;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t p = (page + i) % layout_.pages;
        const bool secret = layout_.secret(p);
        // Secret pages read as zeros whatever they hold; any other page must be known.
        if (!secret && !known(p * page_size, page_size)) return Reply::fail(Status::CardRefused);
        for (std::size_t b = 0; b < page_size; ++b) out.push_back(secret ? 0 : memory_[p * page_size + b]);
    }
    return Reply::ok(out);
}

Reply PageCard::write(std::uint8_t page, std::span<const std::uint8_t, 16> data) {
    return write_page(page, data.first<4>());
}

Reply PageCard::write_page(std::uint8_t page, std::span<const std::uint8_t, 4> data) {
    if (page >= layout_.pages) return Reply::fail(Status::BadArgument);
    if (page_locked(page)) return Reply::fail(Status::CardRefused);
    // Lock and OTP bits are OR-ed into what the page holds, so an unknown one stays a guess.
    const bool ored =
        page == lock_page || page == otp_page || (layout_.dynamic_lock != 0 && page == layout_.dynamic_lock);
    if (ored && !known(page * page_size, page_size)) return Reply::fail(Status::CardRefused);
    std::uint8_t* p = memory_.data() + page * page_size;
    std::array<std::uint8_t, 4> next{p[0], p[1], p[2], p[3]};
    if (page == lock_page) {
        // Serial number check bytes stay; lock bits can only be set, and not those frozen.
        const std::uint16_t old_bits = static_cast<std::uint16_t>(p[2] | p[3] << 8);
        const std::uint16_t wanted = static_cast<std::uint16_t>(data[2] | data[3] << 8);
        const std::uint16_t bits = static_cast<std::uint16_t>(old_bits | (wanted & ~frozen_lock_bits(p[2])));
        next[2] = static_cast<std::uint8_t>(bits);
        next[3] = static_cast<std::uint8_t>(bits >> 8);
    } else if (page == otp_page || (layout_.dynamic_lock != 0 && page == layout_.dynamic_lock)) {
        for (std::size_t i = 0; i < 4; ++i) next[i] = static_cast<std::uint8_t>(p[i] | data[i]);
    } else {
        std::copy(data.begin(), data.end(), next.begin());
    }
    if (!std::equal(next.begin(), next.end(), p) || !known(page * page_size, page_size)) {
        std::copy(next.begin(), next.end(), p);
        mark_known(page * page_size, page_size);
        changed();
    }
    return Reply::ok();
}

cardimage::Image PageCard::snapshot() const { return image_of(layout_.family, memory_); }

}  // namespace emulator
