#include "cardrules/mad.hpp"

namespace cardrules::mad {

namespace {

constexpr std::size_t v1_sectors = 16;
constexpr std::size_t v2_sectors = 40;
constexpr std::size_t v2_directory_sector = 16;
constexpr std::uint8_t directory_present = 0x80;

// Bits 5-0 of an info byte; 0x10 names the v2 directory sector and is not allowed.
std::optional<std::uint8_t> publisher_of(std::uint8_t info, std::size_t sectors) noexcept {
    const auto sector = static_cast<std::uint8_t>(info & 0x3F);
    if (sector == 0 || sector == v2_directory_sector || sector >= sectors) return std::nullopt;
    return sector;
}

std::uint8_t info_of(const std::optional<std::uint8_t>& publisher) noexcept {
    return publisher ? static_cast<std::uint8_t>(*publisher & 0x3F) : 0;
}

Aid aid_at(std::span<const std::uint8_t> bytes, std::size_t at) noexcept { return {bytes[at], bytes[at + 1]}; }

// Checks the CRC (byte 0) of one directory part over the info byte and its identifiers.
std::optional<Error> check_crc(std::span<const std::uint8_t> part, std::size_t expected_size,
                               std::string_view wrong_size) {
    if (part.size() != expected_size) return Error{wrong_size, part.size()};
    if (crc8(part.subspan(1)) != part[0]) return Error{"directory CRC does not match", 0};
    return std::nullopt;
}

template <std::size_t N>
void put_part(std::array<std::uint8_t, N>& out, std::uint8_t info, const Directory& d, std::size_t first_sector) {
    out[1] = info;
    for (std::size_t i = 0; 2 + 2 * i < N; ++i) {
        const std::size_t sector = first_sector + i;
        const Aid aid = sector < d.aids.size() ? d.aids[sector] : free_sector;
        out[2 + 2 * i] = aid.application_code;
        out[3 + 2 * i] = aid.function_cluster;
    }
    out[0] = crc8(std::span<const std::uint8_t>(out).subspan(1));
}

}  // namespace

std::uint8_t crc8(std::span<const std::uint8_t> data) noexcept {
    std::uint8_t crc = 0xC7;
    for (const std::uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x1D : crc << 1);
    }
    return crc;
}

Result<int> version_of(std::uint8_t gpb) noexcept {
    if (!(gpb & directory_present)) return Error{"the card holds no directory", 0};
    const int version = gpb & 0x03;
    if (version != 1 && version != 2) return Error{"unknown directory version", 0};
    return version;
}

std::vector<std::size_t> Directory::sectors_of(Aid aid) const {
    std::vector<std::size_t> sectors;
    for (std::size_t s = 1; s < aids.size(); ++s)
        if (aids[s] == aid && !(version == 2 && s == v2_directory_sector)) sectors.push_back(s);
    return sectors;
}

Result<Directory> decode_v1(std::span<const std::uint8_t> part) {
    if (const auto error = check_crc(part, 32, "sector 0 directory must be 32 bytes")) return *error;
    Directory d;
    d.version = 1;
    d.publisher_sector = publisher_of(part[1], v1_sectors);
    d.aids.assign(v1_sectors, free_sector);
    for (std::size_t s = 1; s < v1_sectors; ++s) d.aids[s] = aid_at(part, 2 * s);
    return d;
}

Result<Directory> decode_v2(std::span<const std::uint8_t> part0, std::span<const std::uint8_t> part16) {
    auto first = decode_v1(part0);
    if (!first) return first.error();
    if (const auto error = check_crc(part16, 48, "sector 16 directory must be 48 bytes")) return *error;
    Directory d = std::move(first).value();
    d.version = 2;
    d.publisher_sector = publisher_of(part0[1], v2_sectors);
    d.publisher_sector_v2 = publisher_of(part16[1], v2_sectors);
    d.aids.resize(v2_sectors, free_sector);
    for (std::size_t s = v2_directory_sector + 1; s < v2_sectors; ++s)
        d.aids[s] = aid_at(part16, 2 + 2 * (s - v2_directory_sector - 1));
    return d;
}

std::array<std::uint8_t, 32> encode_sector0(const Directory& d) noexcept {
    std::array<std::uint8_t, 32> out{};
    put_part(out, info_of(d.publisher_sector), d, 1);
    return out;
}

std::array<std::uint8_t, 48> encode_sector16(const Directory& d) noexcept {
    std::array<std::uint8_t, 48> out{};
    put_part(out, info_of(d.publisher_sector_v2), d, v2_directory_sector + 1);
    return out;
}

Directory filled_with(Aid aid, std::size_t sector_count) {
    Directory d;
    d.version = sector_count > v1_sectors ? 2 : 1;
    d.aids.assign(d.version == 2 ? v2_sectors : v1_sectors, free_sector);
    for (std::size_t s = 1; s < sector_count && s < d.aids.size(); ++s)
        if (!(d.version == 2 && s == v2_directory_sector)) d.aids[s] = aid;
    return d;
}

}  // namespace cardrules::mad
