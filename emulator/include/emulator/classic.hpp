// MIFARE Classic Mini, 1K and 4K: sectors of blocks, keys and access conditions in each sector's
// trailer, value blocks.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "emulator/access.hpp"
#include "emulator/card.hpp"

namespace emulator {

enum class ClassicSize { Mini, K1, K2, K4 };

// A value block: value, its complement and value again (least significant byte first), then the
// address, its complement, the address and its complement.
std::array<std::uint8_t, 16> value_block(std::int32_t value, std::uint8_t address) noexcept;

// The sector that holds a block in the largest layout (4K), of which the smaller ones are a start.
constexpr std::size_t sector_of_block(std::size_t block) noexcept {
    return block < 128 ? block / 4 : 32 + (block - 128) / 16;
}

class ClassicCard final : public Card {
public:
    // memory: every block from block 0; its size must match the card size.
    ClassicCard(ClassicSize size, std::vector<std::uint8_t> uid, std::uint16_t atqa, std::uint8_t sak,
                std::vector<std::uint8_t> memory);

    ClassicSize size() const noexcept { return size_; }
    std::size_t sectors() const noexcept;
    std::size_t blocks() const noexcept { return memory_.size() / 16; }
    std::optional<std::size_t> sector_of(std::size_t block) const noexcept;
    std::size_t first_block(std::size_t sector) const noexcept;
    std::size_t trailer(std::size_t sector) const noexcept;
    // The sector that is authenticated, if any.
    std::optional<std::size_t> authenticated_sector() const noexcept { return auth_sector_; }

    Reply authenticate_sector(KeyType type, std::uint8_t sector, const std::optional<ClassicKey>& key) override;
    Reply authenticate_block(KeyType type, std::uint8_t block, const std::optional<ClassicKey>& key) override;
    Reply read(std::uint8_t block) override;
    Reply write(std::uint8_t block, std::span<const std::uint8_t, 16> data) override;
    Reply value(ValueOp op, std::uint8_t src, std::int32_t operand, std::uint8_t dst) override;
    cardimage::Image snapshot() const override;

    std::span<const std::uint8_t> memory() const noexcept { return memory_; }

protected:
    void end_session() override;

private:
    std::span<std::uint8_t, 16> block_bytes(std::size_t block) noexcept;
    std::size_t group_of(std::size_t block) const noexcept;
    // The access bits of the block's group under the authenticated key, or the status that
    // refuses any access to the block.
    struct Access {
        Status status;
        AccessBits bits;
        AccessBits trailer_bits;
    };
    Access access_to(std::size_t block) const noexcept;

    ClassicSize size_;
    std::vector<std::uint8_t> memory_;
    std::optional<std::size_t> auth_sector_;
    KeyType auth_key_ = KeyType::A;
};

}  // namespace emulator
