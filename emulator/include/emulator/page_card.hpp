// Cards of 4-byte pages with a 7-byte UID: Ultralight and the NTAG21x family (NFC Forum Type 2).
#pragma once

#include <cstddef>

#include "emulator/card.hpp"

namespace emulator {

struct PageLayout {
    std::size_t pages;          // 16 Ultralight, 45 NTAG213, 135 NTAG215
    std::size_t dynamic_lock;   // page of the dynamic lock bytes, 0 when there are none
    std::size_t pages_per_dynamic_bit;
    std::size_t password_page;  // PWD; it and PACK after it read as zeros; 0 when none

    static PageLayout ultralight() noexcept { return {16, 0, 0, 0}; }
    static PageLayout ntag213() noexcept { return {45, 0x28, 2, 0x2B}; }
    static PageLayout ntag215() noexcept { return {135, 0x82, 16, 0x85}; }
};

class PageCard final : public Card {
public:
    // memory: pages from page 0; the UID comes from pages 0 to 2.
    PageCard(PageLayout layout, std::uint16_t atqa, std::uint8_t sak, std::vector<std::uint8_t> memory);

    const PageLayout& layout() const noexcept { return layout_; }
    std::span<const std::uint8_t> memory() const noexcept { return memory_; }
    bool page_locked(std::size_t page) const noexcept;

    Reply read(std::uint8_t page) override;
    Reply write(std::uint8_t page, std::span<const std::uint8_t, 16> data) override;
    Reply write_page(std::uint8_t page, std::span<const std::uint8_t, 4> data) override;
    cardimage::Image snapshot() const override;

private:
    PageLayout layout_;
    std::vector<std::uint8_t> memory_;
};

// Pages 0 to 2 of a page card for a 7-byte UID, check bytes included (lock bytes zero).
std::vector<std::uint8_t> page_card_header(std::span<const std::uint8_t, 7> uid);

}  // namespace emulator
