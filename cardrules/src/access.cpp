#include "cardrules/access.hpp"

namespace cardrules::access {

namespace {

using enum Keys;

// Indexed by C1*4 + C2*2 + C3, in the order the Classic datasheets tabulate them.
// Read, write, increment, decrement/transfer/restore.
constexpr std::array<DataRights, 8> data_table{{
    /* 000 */ {AB, AB, AB, AB},
    /* 001 */ {AB, Never, Never, AB},
    /* 010 */ {AB, Never, Never, Never},
    /* 011 */ {B, B, Never, Never},
    /* 100 */ {AB, B, Never, Never},
    /* 101 */ {B, Never, Never, Never},
    /* 110 */ {AB, B, B, AB},
    /* 111 */ {Never, Never, Never, Never},
}};

// Key A read, key A write, access bits read, access bits write, key B read, key B write.
constexpr std::array<TrailerRights, 8> trailer_table{{
    /* 000 */ {Never, A, A, Never, A, A},
    /* 001 */ {Never, A, A, A, A, A},
    /* 010 */ {Never, Never, A, Never, A, Never},
    /* 011 */ {Never, B, AB, B, Never, B},
    /* 100 */ {Never, B, AB, Never, Never, B},
    /* 101 */ {Never, Never, AB, B, Never, Never},
    /* 110 */ {Never, Never, AB, Never, Never, Never},
    /* 111 */ {Never, Never, AB, Never, Never, Never},
}};

Keys without_b(Keys keys) noexcept {
    return static_cast<Keys>(static_cast<std::uint8_t>(keys) & static_cast<std::uint8_t>(A));
}

}  // namespace

const DataRights& data_rights(Condition condition) noexcept { return data_table[condition & 7]; }
const TrailerRights& trailer_rights(Condition condition) noexcept { return trailer_table[condition & 7]; }

bool key_b_readable(Condition trailer) noexcept { return trailer_rights(trailer).read_key_b != Never; }

DataRights effective_data_rights(Condition data, Condition trailer) noexcept {
    DataRights r = data_rights(data);
    if (key_b_readable(trailer)) {
        r.read = without_b(r.read);
        r.write = without_b(r.write);
        r.increment = without_b(r.increment);
        r.decrement = without_b(r.decrement);
    }
    return r;
}

TrailerRights effective_trailer_rights(Condition trailer) noexcept {
    TrailerRights r = trailer_rights(trailer);
    if (key_b_readable(trailer)) {
        for (Keys* k :
             {&r.read_key_a, &r.write_key_a, &r.read_access_bits, &r.write_access_bits, &r.read_key_b, &r.write_key_b})
            *k = without_b(*k);
    }
    return r;
}

// Byte 6: ~C2 (high nibble) ~C1 (low); byte 7: C1 ~C3; byte 8: C3 C2. Bit g of each nibble
// belongs to group g.
Conditions plain_conditions(std::span<const std::uint8_t, 3> b) noexcept {
    const unsigned c1 = b[1] >> 4, c2 = b[2] & 0x0Fu, c3 = b[2] >> 4;
    Conditions groups{};
    for (unsigned g = 0; g < 4; ++g)
        groups[g] = static_cast<Condition>(((c1 >> g) & 1u) << 2 | ((c2 >> g) & 1u) << 1 | ((c3 >> g) & 1u));
    return groups;
}

Result<Conditions> decode(std::span<const std::uint8_t, 3> b) noexcept {
    const unsigned c1 = b[1] >> 4, c2 = b[2] & 0x0Fu, c3 = b[2] >> 4;
    const unsigned n1 = b[0] & 0x0Fu, n2 = b[0] >> 4, n3 = b[1] & 0x0Fu;
    if ((c1 ^ n1) != 0x0F) return Error{"C1 and its inverted copy disagree", 0};
    if ((c2 ^ n2) != 0x0F) return Error{"C2 and its inverted copy disagree", 0};
    if ((c3 ^ n3) != 0x0F) return Error{"C3 and its inverted copy disagree", 1};
    return plain_conditions(b);
}

std::array<std::uint8_t, 3> encode(const Conditions& groups) noexcept {
    unsigned c1 = 0, c2 = 0, c3 = 0;
    for (unsigned g = 0; g < 4; ++g) {
        c1 |= ((groups[g] >> 2) & 1u) << g;
        c2 |= ((groups[g] >> 1) & 1u) << g;
        c3 |= (groups[g] & 1u) << g;
    }
    return {static_cast<std::uint8_t>((~c2 & 0x0Fu) << 4 | (~c1 & 0x0Fu)),
            static_cast<std::uint8_t>(c1 << 4 | (~c3 & 0x0Fu)), static_cast<std::uint8_t>(c3 << 4 | c2)};
}

std::optional<std::string_view> lockout_reason(const Conditions& conditions) noexcept {
    const TrailerRights r = effective_trailer_rights(conditions[3]);
    if (r.write_access_bits != Never) return std::nullopt;
    if (r.write_key_a == Never && r.write_key_b == Never)
        return "no key could ever write the sector trailer again: its keys and access conditions would be fixed "
               "for good";
    if (r.write_key_a == A || r.write_key_b == A)
        return "no key could ever change the access conditions again (key A could still change the keys)";
    return "no key could ever change the access conditions again (key B could still change the keys)";
}

std::optional<std::string_view> lockout_reason(std::span<const std::uint8_t, 3> bytes) noexcept {
    const auto conditions = decode(bytes);
    if (!conditions) return "the access bits disagree with their inverted copies, which locks the sector for good";
    return lockout_reason(*conditions);
}

std::string_view keys_name(Keys keys) noexcept {
    switch (keys) {
        case Never:
            return "never";
        case A:
            return "A";
        case B:
            return "B";
        case AB:
            return "AB";
    }
    return "?";
}

}  // namespace cardrules::access
