// Cards of 4-byte pages with a 7-byte UID: Ultralight, Ultralight EV1 and C, NTAG203 and the
// NTAG21x family (NFC Forum Type 2).
#pragma once

#include <algorithm>
#include <cstddef>

#include <cardimage/image.hpp>
#include <cardrules/page_cards.hpp>

#include "emulator/card.hpp"

namespace emulator {

struct PageLayout {
    cardimage::Family family;
    cardrules::PageCardType type;
    std::size_t pages;
    std::size_t dynamic_lock;  // page of the dynamic lock bytes, 0 when there are none
    std::size_t pages_per_dynamic_bit;
    std::size_t secret_first;  // PWD and PACK, or the 3DES key: they read as zeros; 0 when none
    std::size_t secret_count;

    // The layout of a page card family; throws std::invalid_argument for any other family.
    static PageLayout of(cardimage::Family family);
    static PageLayout ultralight() { return of(cardimage::Family::Ultralight); }
    static PageLayout ntag213() { return of(cardimage::Family::Ntag213); }
    static PageLayout ntag215() { return of(cardimage::Family::Ntag215); }

    bool secret(std::size_t page) const noexcept {
        return secret_count != 0 && page >= secret_first && page < secret_first + secret_count;
    }
};

class PageCard final : public Card {
  public:
    // memory: pages from page 0; the UID comes from pages 0 to 2. known_bytes: one flag a byte,
    // false for a byte never read (empty: all known).
    PageCard(PageLayout layout, std::uint16_t atqa, std::uint8_t sak, std::vector<std::uint8_t> memory,
             std::vector<bool> known_bytes = {});

    const PageLayout& layout() const noexcept { return layout_; }
    std::span<const std::uint8_t> memory() const noexcept { return memory_; }
    bool page_locked(std::size_t page) const noexcept;

    Reply read(std::uint8_t page) override;
    Reply write(std::uint8_t page, std::span<const std::uint8_t, 16> data) override;
    Reply write_page(std::uint8_t page, std::span<const std::uint8_t, 4> data) override;
    cardimage::Image snapshot() const override;
    std::span<const std::uint8_t> kept_memory() const noexcept override { return memory_; }
    void restore_kept_memory(std::span<const std::uint8_t> earlier) noexcept override {
        std::copy_n(earlier.begin(), std::min(earlier.size(), memory_.size()), memory_.begin());
    }

  private:
    PageLayout layout_;
    std::vector<std::uint8_t> memory_;
};

// Pages 0 to 2 of a page card for a 7-byte UID, check bytes included (lock bytes zero).
std::vector<std::uint8_t> page_card_header(std::span<const std::uint8_t, 7> uid);

}  // namespace emulator
