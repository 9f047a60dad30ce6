// The SHC1102: 16 pages of 4 bytes behind a 4-byte key kept in page 3.
#pragma once

#include <algorithm>

#include "emulator/card.hpp"

namespace emulator {

class Shc1102Card final : public Card {
  public:
    static constexpr std::size_t pages = 16;
    static constexpr std::size_t key_page = 3;

    // memory: 64 bytes; the UID is the first four. known_bytes: one flag a byte, false for a
    // byte never read (empty: all known).
    Shc1102Card(std::uint16_t atqa, std::uint8_t sak, std::vector<std::uint8_t> memory,
                std::vector<bool> known_bytes = {});

    std::span<const std::uint8_t> memory() const noexcept { return memory_; }

    Reply shc_authenticate(std::uint8_t p1, std::span<const std::uint8_t, 4> key) override;
    Reply shc_read(std::uint8_t page) override;
    Reply shc_write(std::uint8_t page, std::span<const std::uint8_t, 4> data) override;
    cardimage::Image snapshot() const override;
    std::span<const std::uint8_t> kept_memory() const noexcept override { return memory_; }
    void restore_kept_memory(std::span<const std::uint8_t> earlier) noexcept override {
        std::copy_n(earlier.begin(), std::min(earlier.size(), memory_.size()), memory_.begin());
    }

  protected:
    void end_session() override { authenticated_ = false; }

  private:
    std::vector<std::uint8_t> memory_;
    bool authenticated_ = false;
};

}  // namespace emulator
