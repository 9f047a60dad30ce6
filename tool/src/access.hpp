// Classic access conditions (trailer bytes 6 to 8): what each key may do with each block.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace talvex_tool {

enum class KeyType { A, B };

// A set of keys allowed to do something.
struct Allowed {
    bool a = false, b = false;
    bool allows(KeyType key) const noexcept { return key == KeyType::A ? a : b; }
    bool any() const noexcept { return a || b; }
};

struct DataRights {
    Allowed read, write, increment, decrement;  // decrement covers transfer and restore
};

struct TrailerRights {
    Allowed write_key_a, read_bits, write_bits, read_key_b, write_key_b;  // key A is never readable
};

// The three bits C1 C2 C3 of each of the four access groups (group 3 is the trailer), as
// C1*4 + C2*2 + C3; nullopt when the inverted copies disagree, which locks the sector for good.
std::optional<std::array<std::uint8_t, 4>> decode_access(std::span<const std::uint8_t, 3> bytes) noexcept;
std::array<std::uint8_t, 3> encode_access(const std::array<std::uint8_t, 4>& groups) noexcept;

DataRights data_rights(std::uint8_t bits) noexcept;
TrailerRights trailer_rights(std::uint8_t bits) noexcept;

// Key B is readable data under these trailer bits and then cannot authenticate.
bool key_b_is_data(std::uint8_t trailer_bits) noexcept;

// The access group of a block: its offset in a 4-block sector, or one group per five blocks in
// the 16-block sectors of a 4K card, the trailer always group 3.
std::size_t access_group(std::size_t offset_in_sector, std::size_t blocks_in_sector) noexcept;

// One line for the terminal view: "read AB, write B, increment -, decrement AB".
std::string describe_data(std::uint8_t bits);
std::string describe_trailer(std::uint8_t bits);

}  // namespace talvex_tool
