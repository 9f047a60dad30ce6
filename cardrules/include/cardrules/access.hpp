// Classic access conditions: bytes 6 to 8 of a sector trailer, and what each key may do under
// each of the eight conditions of a data block and of a trailer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "cardrules/result.hpp"

namespace cardrules::access {

enum class Key : std::uint8_t { A, B };

// Which keys may do something: none, key A, key B, or either.
enum class Keys : std::uint8_t { Never = 0, A = 1, B = 2, AB = 3 };

constexpr bool allows(Keys keys, Key used) noexcept {
    return (static_cast<std::uint8_t>(keys) & (used == Key::A ? 1u : 2u)) != 0;
}

// C1 C2 C3 of one access group as the number C1*4 + C2*2 + C3 (0 to 7).
using Condition = std::uint8_t;
// Groups 0 to 2 govern data blocks, group 3 the trailer.
using Conditions = std::array<Condition, 4>;

struct DataRights {
    Keys read, write, increment;
    Keys decrement;  // also transfer and restore
    friend bool operator==(const DataRights&, const DataRights&) = default;
};

struct TrailerRights {
    Keys read_key_a, write_key_a, read_access_bits, write_access_bits, read_key_b, write_key_b;
    friend bool operator==(const TrailerRights&, const TrailerRights&) = default;
};

// The rights as the tables give them, before the key-B rule below.
const DataRights& data_rights(Condition condition) noexcept;
const TrailerRights& trailer_rights(Condition condition) noexcept;

// Under trailer conditions 000, 001 and 010 key B can be read: it is then plain data, and a
// sector authenticated with it refuses every access.
bool key_b_readable(Condition trailer) noexcept;

// The rights that hold on the card: those of the tables, with key B removed where the trailer
// makes it readable.
DataRights effective_data_rights(Condition data, Condition trailer) noexcept;
TrailerRights effective_trailer_rights(Condition trailer) noexcept;

// Each nibble is stored twice, once inverted; bytes whose copies disagree lock the sector and are
// refused here.
Result<Conditions> decode(std::span<const std::uint8_t, 3> bytes) noexcept;
// What the plain (not inverted) copies say, whether or not the inverted ones agree: for showing
// the bytes of a trailer as they are, never for deciding what a key may do.
Conditions plain_conditions(std::span<const std::uint8_t, 3> bytes) noexcept;
std::array<std::uint8_t, 3> encode(const Conditions& conditions) noexcept;

// Why a trailer with these conditions would brick its sector, or nullopt when some usable key can
// still change the access conditions later. A sector is lost for good once no key may write its
// access bits (trailer conditions 000, 010, 100, 110 and 111, key B counting for nothing where it
// is readable): whatever the data blocks allow is then fixed, and under 010, 110 and 111 no key
// may write any part of the trailer at all. Every program that writes a trailer asks this first.
std::optional<std::string_view> lockout_reason(const Conditions& conditions) noexcept;
// The same for the three access bytes of a trailer as they would be written: bytes whose
// inverted copies disagree lock the sector outright.
std::optional<std::string_view> lockout_reason(std::span<const std::uint8_t, 3> bytes) noexcept;

// FF 07 80: data blocks open to both keys, trailer writable with key A (condition 001).
inline constexpr std::array<std::uint8_t, 3> transport_bytes{0xFF, 0x07, 0x80};

// "A", "B", "AB" or "never".
std::string_view keys_name(Keys keys) noexcept;

}  // namespace cardrules::access
