#include "demo_cards.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include <cardrules/access.hpp>
#include <cardrules/card_types.hpp>
#include <cardrules/classic.hpp>
#include <cardrules/mad.hpp>
#include <cardrules/ndef.hpp>

#include "emulator/classic.hpp"
#include "emulator/desfire.hpp"
#include "emulator/page_card.hpp"
#include "emulator/type4.hpp"

namespace pellam::emulated {

namespace {

using Bytes = std::vector<std::uint8_t>;
using emulator::ClassicKey;

// The public keys of the application directory and of NFC Forum NDEF sectors are the card rules';
// the others are this demo's own, listed in the README.
constexpr ClassicKey mad_key_a = cardrules::mad::public_key_a;
constexpr ClassicKey ndef_key_a = cardrules::mad::nfc_key_a;
constexpr ClassicKey demo_key_b{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
constexpr ClassicKey purse_key_a{0xA2, 0xA2, 0xA2, 0xA2, 0xA2, 0xA2};
constexpr ClassicKey purse_key_b{0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2};
constexpr ClassicKey archive_key_a{0xA3, 0xA3, 0xA3, 0xA3, 0xA3, 0xA3};
constexpr ClassicKey archive_key_b{0xB3, 0xB3, 0xB3, 0xB3, 0xB3, 0xB3};
constexpr ClassicKey transport_key{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

void put(Bytes& memory, std::size_t offset, std::initializer_list<Bytes> parts) {
    for (const auto& p : parts) {
        std::copy(p.begin(), p.end(), memory.begin() + static_cast<std::ptrdiff_t>(offset));
        offset += p.size();
    }
}

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

namespace ndef = cardrules::ndef;

// An NDEF message of one well-known text record, in English.
Bytes with_text(std::string_view s) { return ndef::encode_message({*ndef::text_record(s, "en")}); }

// The message in a message TLV with the terminator after it, as a Classic or Type 2 card holds it.
Bytes message_area(const Bytes& message) { return *ndef::encode_message_area(message); }

void put_trailer(Bytes& memory, std::size_t sector, const ClassicKey& a, cardrules::access::Conditions groups,
                 std::uint8_t user_byte, const ClassicKey& b) {
    const auto bits = cardrules::access::encode(groups);
    put(memory, (sector * 4 + 3) * 16,
        {Bytes(a.begin(), a.end()), Bytes(bits.begin(), bits.end()), {user_byte}, Bytes(b.begin(), b.end())});
}

std::shared_ptr<emulator::Card> demo_classic() {
    const Bytes uid{0xD3, 0x40, 0x1C, 0x7A};
    Bytes m(1024, 0);
    put(m, 0,
        {uid, {static_cast<std::uint8_t>(uid[0] ^ uid[1] ^ uid[2] ^ uid[3]), 0x08, 0x04, 0x00}, text("TALVEXDEMO")});

    // Sector 0: the application directory, which points sector 1 at NDEF (AID 03 E1).
    cardrules::mad::Directory directory;
    directory.publisher_sector = 1;
    directory.aids.assign(16, cardrules::mad::free_sector);
    directory.aids[1] = cardrules::mad::ndef;
    const auto mad = cardrules::mad::encode_sector0(directory);
    put(m, 16, {Bytes(mad.begin(), mad.end())});
    put_trailer(m, 0, mad_key_a, {0b100, 0b100, 0b100, 0b011}, 0xC1, demo_key_b);

    // Sector 1: an NDEF text record in a TLV, readable and writable with the public NDEF key.
    const Bytes message = with_text("Hello from the emulated reader");
    put(m, cardrules::classic::first_block(1) * cardrules::classic::block_size, {message_area(message)});
    put_trailer(m, 1, ndef_key_a, {0, 0, 0, 0b011}, 0x40, demo_key_b);

    // Sector 2: a purse. Key A may read and decrement, key B also tops up; only key B rewrites
    // the sector's keys and access bits.
    const auto purse = emulator::value_block(100, 8);
    put(m, 8 * 16, {Bytes(purse.begin(), purse.end()), text("demo purse")});
    put_trailer(m, 2, purse_key_a, {0b110, 0b100, 0b100, 0b011}, 0x00, purse_key_b);

    // Sector 3: an archive that either key may read and nobody may write.
    put(m, 12 * 16, {text("written once, read forever")});
    put_trailer(m, 3, archive_key_a, {0b010, 0b010, 0b010, 0b011}, 0x00, archive_key_b);

    for (std::size_t s = 4; s < 16; ++s) put_trailer(m, s, transport_key, {0, 0, 0, 0b001}, 0x69, transport_key);
    return std::make_shared<emulator::ClassicCard>(emulator::ClassicSize::K1, uid, 0x0004, 0x08, std::move(m));
}

std::shared_ptr<emulator::Card> demo_ultralight() {
    const std::array<std::uint8_t, 7> uid{0x04, 0x5E, 0x21, 0x9A, 0x33, 0x61, 0x80};
    Bytes m = emulator::page_card_header(uid);
    m.resize(64, 0);
    ndef::Type2Container container;  // NDEF mapping 1.0, 48 bytes, free to read and write
    container.data_area_size = 48;
    const auto cc = ndef::encode_type2_container(container);
    put(m, 12, {Bytes(cc.begin(), cc.end())});
    put(m, 16, {message_area(ndef::encode_message({ndef::uri_record("https://example.com/talvex")}))});
    return std::make_shared<emulator::PageCard>(emulator::PageLayout::ultralight(), 0x0044, 0x00, std::move(m));
}

std::shared_ptr<emulator::Card> demo_type4() {
    const Bytes message = with_text("Hello from the Type 4 card");
    Bytes file(128, 0);
    put(file, 0, {{0x00, static_cast<std::uint8_t>(message.size())}, message});
    return std::make_shared<emulator::Type4Card>(Bytes{0x04, 0x7C, 0x55, 0x12, 0x9B, 0x2E, 0x80}, 0x0344, 0x20,
                                                 std::move(file));
}

// The DESFire-like card of the card rules' row: its ATQA, SAK and ATS, the NDEF application of the
// Type 4 mapping and the native GetVersion.
std::shared_ptr<emulator::Card> demo_desfire() {
    const auto& row = cardrules::row(cardrules::CardType::Desfire);
    const Bytes message = with_text("Hello from the DESFire card");
    Bytes file(256, 0);
    put(file, 0, {{0x00, static_cast<std::uint8_t>(message.size())}, message});
    return std::make_shared<emulator::DesfireCard>(Bytes{0x04, 0x3D, 0x1F, 0x6A, 0x52, 0x29, 0x80}, row.atqa, row.sak(),
                                                   std::move(file));
}

struct NamedDemo {
    std::string_view name;
    std::shared_ptr<emulator::Card> (*make)();
};
constexpr NamedDemo named_demos[] = {
    {"classic", demo_classic},
    {"ultralight", demo_ultralight},
    {"type4", demo_type4},
    {"desfire", demo_desfire},
};

}  // namespace

std::vector<std::shared_ptr<emulator::Card>> demo_cards() { return {demo_classic(), demo_ultralight(), demo_type4()}; }

std::shared_ptr<emulator::Card> demo_card(std::string_view name) {
    for (const auto& demo : named_demos)
        if (demo.name == name) return demo.make();
    return nullptr;
}

std::string demo_card_names() {
    std::string out;
    for (std::size_t i = 0; i < std::size(named_demos); ++i) {
        if (i) out += i + 1 == std::size(named_demos) ? " or " : ", ";
        out += named_demos[i].name;
    }
    return out;
}

}  // namespace pellam::emulated
