// The client library's tests: the real libtalvex through libpellam to an emulated reader that
// runs in the test's process, with cards built from images, every command frame recorded and a
// chosen reply lost on the way back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <cardimage/image.hpp>
#include <cardrules/classic.hpp>
#include <talvex/client.hpp>

#include "emulator/image.hpp"
#include "emulator/reader.hpp"
#include "pellam.h"

namespace client_test {

using Bytes = std::vector<std::uint8_t>;
using cardimage::Family;

// ---- cards --------------------------------------------------------------------------------------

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

// ---- the emulated reader in this process ----------------------------------------------------------

// The emulated reader behind libpellam's backend seam: every command frame is recorded, and the
// replies to chosen frames (counted from 0) are lost, as on a noisy line.
class EmulatedLink {
  public:
    emulator::Reader reader;
    std::vector<Bytes> frames;
    std::set<std::size_t> lose_replies;

    EmulatedLink() { pellam_install_backend(&backend_); }
    ~EmulatedLink() { pellam_install_backend(nullptr); }
    EmulatedLink(const EmulatedLink&) = delete;
    EmulatedLink& operator=(const EmulatedLink&) = delete;

    std::shared_ptr<emulator::Card> place(const cardimage::Image& image) {
        auto card = emulator::make_card(image);
        reader.place(card);
        return card;
    }
    // The command codes sent since `from`.
    Bytes codes(std::size_t from = 0) const {
        Bytes out;
        for (std::size_t i = from; i < frames.size(); ++i) out.push_back(frames[i][1]);
        return out;
    }

  private:
    static std::int32_t ok(void*) { return 0; }
    static std::int32_t write(void* self, const std::uint8_t* bytes, std::int32_t count, std::uint32_t) {
        auto& link = *static_cast<EmulatedLink*>(self);
        const std::size_t index = link.frames.size();
        link.frames.emplace_back(bytes, bytes + count);
        link.pending_ = link.reader.exchange({bytes, static_cast<std::size_t>(count)});
        if (link.lose_replies.count(index)) link.pending_.reset();
        return 0;
    }
    static std::int32_t read(void* self, std::uint8_t* buffer, std::int32_t capacity, std::uint32_t) {
        auto& link = *static_cast<EmulatedLink*>(self);
        if (!link.pending_) return -1;
        const auto n = std::min<std::size_t>(link.pending_->size(), static_cast<std::size_t>(capacity));
        std::copy_n(link.pending_->begin(), n, buffer);
        link.pending_.reset();
        return static_cast<std::int32_t>(n);
    }

    std::optional<Bytes> pending_;
    pellam_backend backend_{this, &ok, &ok, &write, &read};
};

// A test with the emulated reader and a talvex::Reader open on it.
class Field : public ::testing::Test {
  protected:
    EmulatedLink link;
    std::optional<talvex::Reader> reader;

    void SetUp() override { reader.emplace(); }

    // The card as the reader finds it: the only card in the field, activated and left selected.
    talvex::CardInfo activate_only_card() {
        auto info = reader->activate_next(talvex::Wake::All);
        if (!info) throw std::runtime_error("no card answered");
        return *info;
    }
};

inline Bytes block_of(const cardimage::Image& image, std::size_t block) {
    return Bytes(image.memory.begin() + static_cast<std::ptrdiff_t>(block * 16),
                 image.memory.begin() + static_cast<std::ptrdiff_t>(block * 16 + 16));
}

}  // namespace client_test
