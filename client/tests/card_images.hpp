// Card images for the client library's tests and benchmark, built from the datasheets' layouts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <cardimage/image.hpp>
#include <cardrules/classic.hpp>

namespace client_test {

using Bytes = std::vector<std::uint8_t>;
using cardimage::Family;

// A Classic card in transport configuration: keys FF, access bits FF 07 80 69, data blocks filled
// with a pattern of their block number so that a block read from the wrong place shows.
inline cardimage::Image classic_card(Family family, Bytes uid, std::uint16_t atqa, std::uint8_t sak) {
    namespace classic = cardrules::classic;
    const auto size = family == Family::ClassicMini ? classic::Size::Mini
                      : family == Family::Classic4K ? classic::Size::K4
                                                    : classic::Size::K1;
    cardimage::Image image;
    image.family = family;
    image.uid = uid;
    image.atqa = atqa;
    image.sak = sak;
    image.memory.assign(classic::byte_count(size), 0);
    for (std::size_t b = 1; b < classic::block_count(size); ++b)
        for (std::size_t i = 0; i < 16; ++i) image.memory[b * 16 + i] = static_cast<std::uint8_t>(b ^ (i << 4));
    std::copy(uid.begin(), uid.end(), image.memory.begin());
    for (std::size_t s = 0; s < classic::sector_count(size); ++s) {
        auto t = image.memory.begin() + static_cast<std::ptrdiff_t>(classic::trailer_block(s) * 16);
        std::fill_n(t, 16, 0xFF);
        t[6] = 0xFF, t[7] = 0x07, t[8] = 0x80, t[9] = 0x69;
    }
    image.known.assign(image.memory.size(), true);
    return image;
}

inline cardimage::Image classic_1k(Bytes uid = {0xC1, 0x5A, 0x7E, 0x03}) {
    return classic_card(Family::Classic1K, uid, uid.size() == 7 ? 0x0044 : 0x0004, 0x08);
}

// Sets a sector's trailer: key A, the access bytes 6 to 9, key B.
inline void set_trailer(cardimage::Image& image, std::size_t sector, const Bytes& key_a, const Bytes& access,
                        const Bytes& key_b) {
    auto t = image.memory.begin() + static_cast<std::ptrdiff_t>(cardrules::classic::trailer_block(sector) * 16);
    std::copy(key_a.begin(), key_a.end(), t);
    std::copy(access.begin(), access.end(), t + 6);
    std::copy(key_b.begin(), key_b.end(), t + 10);
}

// A page card of `pages` pages: the UID with its check bytes in pages 0 to 2, then `data` from
// page 3 (the capability container), the rest zero.
inline cardimage::Image page_card(Family family, std::size_t pages, Bytes uid, const Bytes& data = {}) {
    cardimage::Image image;
    image.family = family;
    image.uid = uid;
    image.atqa = 0x0044;
    image.sak = 0x00;
    image.memory.assign(pages * 4, 0);
    const Bytes head{uid[0], uid[1], uid[2], static_cast<std::uint8_t>(0x88 ^ uid[0] ^ uid[1] ^ uid[2]),  uid[3],
                     uid[4], uid[5], uid[6], static_cast<std::uint8_t>(uid[3] ^ uid[4] ^ uid[5] ^ uid[6])};
    std::copy(head.begin(), head.end(), image.memory.begin());
    std::copy(data.begin(), data.end(), image.memory.begin() + 12);
    image.known.assign(image.memory.size(), true);
    return image;
}

inline cardimage::Image shc1102_card(Bytes uid, const Bytes& key) {
    cardimage::Image image;
    image.family = Family::Shc1102;
    image.uid = uid;
    image.atqa = 0x0004;
    image.sak = 0x00;
    image.memory.assign(64, 0);
    std::copy(uid.begin(), uid.end(), image.memory.begin());
    for (std::size_t i = 16; i < 64; ++i) image.memory[i] = static_cast<std::uint8_t>(i);
    std::copy(key.begin(), key.end(), image.memory.begin() + 12);
    image.known.assign(image.memory.size(), true);
    return image;
}

// A Type 4 card whose NDEF file holds the message (its 2-byte length first) in `file_size` bytes.
inline cardimage::Image type4_card(Bytes uid, const Bytes& message, std::size_t file_size = 256) {
    cardimage::Image image;
    image.family = Family::Iso14443_4;
    image.uid = uid;
    image.atqa = 0x0344;
    image.sak = 0x20;
    image.memory.assign(file_size, 0);
    image.memory[0] = static_cast<std::uint8_t>(message.size() >> 8);
    image.memory[1] = static_cast<std::uint8_t>(message.size());
    std::copy(message.begin(), message.end(), image.memory.begin() + 2);
    image.known.assign(image.memory.size(), true);
    return image;
}

inline Bytes block_of(const cardimage::Image& image, std::size_t block) {
    return Bytes(image.memory.begin() + static_cast<std::ptrdiff_t>(block * 16),
                 image.memory.begin() + static_cast<std::ptrdiff_t>(block * 16 + 16));
}

}  // namespace client_test
