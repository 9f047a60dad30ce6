#include "cardrules/classic.hpp"

namespace cardrules::classic {

namespace {

std::uint32_t le32(std::span<const std::uint8_t, block_size> b, std::size_t at) noexcept {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

std::optional<Size> size_of_bytes(std::size_t bytes) noexcept {
    for (const Size size : {Size::Mini, Size::K1, Size::K2, Size::K4})
        if (byte_count(size) == bytes) return size;
    return std::nullopt;
}

std::string_view size_name(Size size) noexcept {
    switch (size) {
        case Size::Mini:
            return "Mini";
        case Size::K1:
            return "1K";
        case Size::K2:
            return "2K";
        case Size::K4:
            return "4K";
    }
    return "?";
}

std::array<std::uint8_t, block_size> encode_value_block(std::int32_t value, std::uint8_t address) noexcept {
    const auto u = static_cast<std::uint32_t>(value);
    std::array<std::uint8_t, block_size> b{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto byte = static_cast<std::uint8_t>(u >> (8 * i));
        b[i] = byte;
        b[4 + i] = static_cast<std::uint8_t>(~byte);
        b[8 + i] = byte;
    }
    const auto inverted = static_cast<std::uint8_t>(~address);
    b[12] = address;
    b[13] = inverted;
    b[14] = address;
    b[15] = inverted;
    return b;
}

Result<Value> decode_value_block(std::span<const std::uint8_t, block_size> b) noexcept {
    const std::uint32_t value = le32(b, 0);
    if (le32(b, 4) != ~value) return Error{"the inverted copy of the value does not match", 4};
    if (le32(b, 8) != value) return Error{"the second copy of the value does not match", 8};
    const std::uint8_t address = b[12];
    const auto inverted = static_cast<std::uint8_t>(~address);
    if (b[13] != inverted) return Error{"the inverted copy of the address does not match", 13};
    if (b[14] != address) return Error{"the second copy of the address does not match", 14};
    if (b[15] != inverted) return Error{"the second inverted copy of the address does not match", 15};
    return Value{static_cast<std::int32_t>(value), address};
}

bool is_value_block(std::span<const std::uint8_t, block_size> block) noexcept { return decode_value_block(block).ok(); }

}  // namespace cardrules::classic
