// Block and value operations on Classic-style cards, and the three operations composed from
// block reads and writes.
#include <algorithm>

#include "../link/frame.hpp"
#include "talvex.h"

using namespace talvex;

namespace {

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kKeySize = 6;
constexpr std::size_t kKeyAOffset = 0;
constexpr std::size_t kKeyBOffset = 10;
constexpr uint8_t kSelectKeyA = 0;
constexpr uint8_t kSelectKeyB = 4;

using Block = std::array<uint8_t, kBlockSize>;

void put_le32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Value, its complement and the value again, then the address twice with its complement: the
// redundancy the card checks before a value operation.
Block value_block(uint8_t address, int32_t value) {
    Block block{};
    const auto bits = static_cast<uint32_t>(value);
    put_le32(&block[0], bits);
    put_le32(&block[4], ~bits);
    put_le32(&block[8], bits);
    const auto inverted = static_cast<uint8_t>(~address);
    block[12] = address;
    block[13] = inverted;
    block[14] = address;
    block[15] = inverted;
    return block;
}

}  // namespace

extern "C" {

TALVEX_API uint8_t TALVEX_CALL TALVEX_read(uint8_t block, uint8_t* data) {
    return run(Frame{0x46}.byte(block), FixedCopy{data, kBlockSize});
}

TALVEX_API uint8_t TALVEX_CALL TALVEX_write(uint8_t block, const uint8_t* data) {
    return run(Frame{0x47}.byte(block).bytes(data, kBlockSize));
}

TALVEX_API uint8_t TALVEX_CALL TALVEX_check_write(uint32_t snr, uint8_t p2, uint8_t p3, const uint8_t* data) {
    return run(Frame{0x53}.le32(snr).byte(p2).byte(p3).bytes(data, kBlockSize));
}

TALVEX_API uint8_t TALVEX_CALL TALVEX_value(uint8_t mode, uint8_t p2, const int32_t* value, uint8_t p4) {
    return run(Frame{0x70}.byte(mode).byte(p2).le32(static_cast<uint32_t>(*value)).byte(p4));
}

TALVEX_API uint8_t TALVEX_CALL TALVEX_ValueDebit(uint8_t p1, uint8_t p2, int32_t value) {
    return run(Frame{0x77}.byte(p1).byte(p2).le32(static_cast<uint32_t>(value)));
}

TALVEX_API uint8_t TALVEX_CALL TALVEX_writeval(uint8_t block, int32_t value) {
    const Block formatted = value_block(block, value);
    return TALVEX_write(block, formatted.data());
}

TALVEX_API uint8_t TALVEX_CALL TALVEX_readval(uint8_t block, int32_t* value) {
    Block data{};
    const uint8_t result = TALVEX_read(block, data.data());
    if (result != 0) return result;
    uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) bits = bits << 8 | data[static_cast<std::size_t>(i)];
    *value = static_cast<int32_t>(bits);
    return 0;
}

TALVEX_API uint8_t TALVEX_CALL TALVEX_changepwd(uint8_t key_select, uint8_t sector, const uint8_t* key) {
    const auto trailer = static_cast<uint8_t>(sector * 4 + 3);
    Block data{};
    const uint8_t result = TALVEX_read(trailer, data.data());
    if (result != 0) return result;
    if (key_select == kSelectKeyA) std::copy_n(key, kKeySize, data.begin() + kKeyAOffset);
    if (key_select == kSelectKeyB) std::copy_n(key, kKeySize, data.begin() + kKeyBOffset);
    return TALVEX_write(trailer, data.data());
}

}  // extern "C"
