// MIFARE Classic Mini, 1K, 2K and 4K: a card that holds its memory and enforces the keys, the
// access conditions in each sector's trailer and the value blocks, as the card rules state them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include <cardrules/access.hpp>
#include <cardrules/classic.hpp>

#include "emulator/card.hpp"

namespace emulator {

// The layouts and the value-block format are the card rules'; the card here only enforces them.
using ClassicSize = cardrules::classic::Size;

// Kept under this name for the programs and tests that lay out cards of their own.
inline std::array<std::uint8_t, 16> value_block(std::int32_t value, std::uint8_t address) noexcept {
    return cardrules::classic::encode_value_block(value, address);
}

class ClassicCard final : public Card {
  public:
    // memory: every block from block 0; its size must match the card size. known: one flag a
    // byte, false for a byte never read (empty: all known).
    ClassicCard(ClassicSize size, std::vector<std::uint8_t> uid, std::uint16_t atqa, std::uint8_t sak,
                std::vector<std::uint8_t> memory, std::vector<bool> known_bytes = {});

    ClassicSize size() const noexcept { return size_; }
    std::size_t sectors() const noexcept { return cardrules::classic::sector_count(size_); }
    std::size_t blocks() const noexcept { return cardrules::classic::block_count(size_); }
    std::optional<std::size_t> sector_of(std::size_t block) const noexcept;
    std::size_t first_block(std::size_t sector) const noexcept { return cardrules::classic::first_block(sector); }
    std::size_t trailer(std::size_t sector) const noexcept { return cardrules::classic::trailer_block(sector); }
    // The sector that is authenticated, if any.
    std::optional<std::size_t> authenticated_sector() const noexcept { return auth_sector_; }

    Reply authenticate_sector(KeyType type, std::uint8_t sector, const std::optional<ClassicKey>& key) override;
    Reply authenticate_block(KeyType type, std::uint8_t block, const std::optional<ClassicKey>& key) override;
    Reply read(std::uint8_t block) override;
    Reply write(std::uint8_t block, std::span<const std::uint8_t, 16> data) override;
    Reply value(ValueOp op, std::uint8_t src, std::int32_t operand, std::uint8_t dst) override;
    cardimage::Image snapshot() const override;
    std::span<const std::uint8_t> kept_memory() const noexcept override { return memory_; }
    void restore_kept_memory(std::span<const std::uint8_t> earlier) noexcept override;

    std::span<const std::uint8_t> memory() const noexcept { return memory_; }

  protected:
    void end_session() override;

  private:
    std::span<std::uint8_t, 16> block_bytes(std::size_t block) noexcept;
    // The access bits of the block's group under the authenticated key, or the status that
    // refuses any access to the block, which must be on the card.
    struct Access {
        Status status;
        cardrules::access::Condition bits;
    };
    Access access_to(std::size_t block) const noexcept {
        if (!auth_sector_ || *auth_sector_ != cardrules::classic::sector_of_block(block))
            return {Status::AccessDenied, 0};
        if (auth_access_.status != Status::Ok) return {auth_access_.status, 0};
        return {Status::Ok, auth_access_.groups[cardrules::classic::access_group(block)]};
    }
    // What the authenticated sector's trailer grants the key it was authenticated with: the
    // status that refuses every access, or the access bits of its four groups.
    struct SectorAccess {
        Status status = Status::AccessDenied;
        cardrules::access::Conditions groups{};
    };
    SectorAccess sector_access() const noexcept;

    ClassicSize size_;
    std::vector<std::uint8_t> memory_;
    std::optional<std::size_t> auth_sector_;
    KeyType auth_key_ = KeyType::A;
    // sector_access() of the authenticated sector. Every read and write goes by it, so it is
    // decoded once, when the sector is authenticated, and again whenever that sector's trailer
    // can have changed (a trailer write, memory restored), not on every access. The trailer's
    // bytes change nowhere else: a value operation never reaches a trailer, and an image
    // reloaded is a new card.
    SectorAccess auth_access_;
};

}  // namespace emulator
