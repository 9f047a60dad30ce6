// The NDEF jobs: every exchange of reading or writing a card's NDEF message is in one of the
// functions below, one pair for each mapping.
#include <algorithm>

#include <cardrules/card_types.hpp>
#include <cardrules/mad.hpp>
#include <cardrules/ndef.hpp>
#include <cardrules/page_cards.hpp>

#include "talvex/jobs.hpp"
#include "unsafe.hpp"

namespace talvex {

namespace {

namespace classic = cardrules::classic;
namespace mad = cardrules::mad;
namespace ndef = cardrules::ndef;

constexpr std::size_t block_bytes = classic::block_size;
constexpr std::size_t page_bytes = cardrules::page_size;
constexpr std::size_t pages_per_read = block_bytes / page_bytes;  // a read brings 16 bytes
constexpr std::size_t first_data_page = cardrules::first_user_page, cc_page = cardrules::capability_page;
constexpr std::size_t mad_sector = 0, mad_v2_sector = 16;

[[noreturn]] void no_ndef(const CardInfo& card, std::string_view reason) {
    throw CardError("reading the NDEF message of the card " + card.uid_hex(),
                    "the card " + card.uid_hex() + " holds no NDEF message: " + std::string(reason));
}

using detail::refuse;

ClassicKey key_of(const mad::Key& key) {
    ClassicKey out{};
    std::copy(key.begin(), key.end(), out.begin());
    return out;
}

// A public key first, then the caller's.
KeyDictionary with_public(const mad::Key& key, const KeyDictionary& keys) {
    KeyDictionary out;
    out.add(key_of(key), "the public key of the NFC Forum mapping", false);
    out.add(keys);
    return out;
}

// ---- Classic ------------------------------------------------------------------------------------

// The application directory, read with its public key A.
mad::Directory read_directory(ClassicCard& card, const KeyDictionary& keys) {
    const CardInfo& info = card.info();
    if (!card.authenticate(mad_sector, KeyType::A, with_public(mad::public_key_a, keys)))
        no_ndef(info, "sector 0 does not open with the directory's key");
    Bytes sector0;
    for (std::size_t b : {1, 2}) {
        const Block block = card.read_block(b);
        sector0.insert(sector0.end(), block.begin(), block.end());
    }
    std::optional<int> version = 1;
    if (card.sectors() > mad_v2_sector) {
        const Block trailer = card.read_block(classic::trailer_block(mad_sector));
        const auto v = mad::version_of(trailer[9]);
        if (!v) no_ndef(info, v.error().reason);
        version = *v;
    }
    if (version == 2) {
        if (!card.authenticate(mad_v2_sector, KeyType::A, with_public(mad::public_key_a, keys)))
            no_ndef(info, "sector 16 does not open with the directory's key");
        Bytes sector16;
        for (std::size_t b = 0; b < 3; ++b) {
            const Block block = card.read_block(classic::first_block(mad_v2_sector) + b);
            sector16.insert(sector16.end(), block.begin(), block.end());
        }
        auto directory = mad::decode_v2(sector0, sector16);
        if (!directory) no_ndef(info, directory.error().reason);
        return *directory;
    }
    auto directory = mad::decode_v1(sector0);
    if (!directory) no_ndef(info, directory.error().reason);
    return *directory;
}

std::size_t data_blocks(std::size_t sector) { return classic::blocks_in_sector(sector) - 1; }

std::size_t area_size(const std::vector<std::size_t>& sectors) {
    std::size_t n = 0;
    for (std::size_t s : sectors) n += data_blocks(s) * block_bytes;
    return n;
}

NdefContent read_classic(ClassicCard& card, const KeyDictionary& keys) {
    NdefContent content;
    content.card = card.info();
    content.mapping = NdefMapping::Classic;
    const auto sectors = read_directory(card, keys).sectors_of(mad::ndef);
    if (sectors.empty()) no_ndef(card.info(), "the application directory lists no NDEF sector");
    content.capacity = area_size(sectors);
    Bytes area;
    const auto nfc_keys = with_public(mad::nfc_key_a, keys);
    for (std::size_t sector : sectors) {
        if (!card.authenticate(sector, KeyType::A, nfc_keys))
            no_ndef(card.info(), "an NDEF sector does not open with the NFC key");
        for (std::size_t b = 0; b < data_blocks(sector); ++b) {
            const Block block = card.read_block(classic::first_block(sector) + b);
            area.insert(area.end(), block.begin(), block.end());
            if (auto message = ndef::find_message(area)) {
                content.message = std::move(*message);
                return content;
            }
        }
    }
    no_ndef(card.info(), ndef::find_message(area).error().reason);
}

// The sectors as NFC Forum's formatting leaves them: the directory in sector 0 (and 16), the
// other sectors NDEF sectors.
std::vector<std::size_t> format_classic(ClassicCard& card, const NdefWriteOptions& options) {
    const std::size_t sectors = card.sectors();
    const mad::Directory directory = mad::filled_with(mad::ndef, sectors);
    KeyDictionary keys = options.keys;
    keys.add(ClassicKey{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "the factory key", false);
    const std::string operation = "formatting the card " + card.info().uid_hex() + " for NDEF";

    auto open = [&](std::size_t sector) {
        const auto entry = card.authenticate(sector, KeyType::A, keys);
        if (!entry) refuse(operation, "no key given opens sector " + std::to_string(sector));
        return options.key_b.value_or(entry->key);
    };
    auto write_blocks = [&](std::size_t sector, std::span<const std::uint8_t> bytes, std::size_t from_block) {
        for (std::size_t i = 0; i * block_bytes < bytes.size(); ++i) {
            Block b{};
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(i * block_bytes), block_bytes, b.begin());
            card.write_block(classic::first_block(sector) + from_block + i, b);
        }
    };
    auto trailer = [](const mad::Key& key_a, const std::array<std::uint8_t, 4>& access, const ClassicKey& key_b) {
        return Trailer{key_of(key_a), access, key_b};
    };

    const ClassicKey key_b0 = open(mad_sector);
    write_blocks(mad_sector, mad::encode_sector0(directory), 1);
    card.write_trailer(mad_sector, trailer(mad::public_key_a,
                                           directory.version == 2 ? mad::mad_v2_access : mad::mad_v1_access, key_b0));
    if (directory.version == 2) {
        const ClassicKey key_b16 = open(mad_v2_sector);
        write_blocks(mad_v2_sector, mad::encode_sector16(directory), 0);
        card.write_trailer(mad_v2_sector, trailer(mad::public_key_a, mad::mad_v2_access, key_b16));
    }
    const auto ndef_sectors = directory.sectors_of(mad::ndef);
    for (std::size_t sector : ndef_sectors) {
        const ClassicKey key_b = open(sector);
        // An empty area: the message goes in afterwards like any other.
        if (sector == ndef_sectors.front()) {
            Block empty{};
            empty[0] = static_cast<std::uint8_t>(ndef::TlvType::Message);
            empty[2] = static_cast<std::uint8_t>(ndef::TlvType::Terminator);
            card.write_block(classic::first_block(sector), empty);
        }
        card.write_trailer(sector, trailer(mad::nfc_key_a, mad::nfc_sector_access, key_b));
    }
    return ndef_sectors;
}

void write_classic(ClassicCard& card, std::span<const std::uint8_t> message, const NdefWriteOptions& options) {
    const std::string operation = "writing the NDEF message of the card " + card.info().uid_hex();
    std::vector<std::size_t> sectors;
    try {
        sectors = read_directory(card, options.keys).sectors_of(mad::ndef);
    } catch (const CardError&) {
        if (!options.format) throw;
        card.reselect();
        sectors = format_classic(card, options);
    }
    if (sectors.empty()) throw CardError(operation, operation + ": the application directory lists no NDEF sector");
    const auto area = ndef::encode_message_area(message);
    if (!area) refuse(operation, std::string(area.error().reason));
    if (area->size() > area_size(sectors))
        refuse(operation, "a message area of " + std::to_string(area->size()) + " bytes does not fit the " +
                              std::to_string(area_size(sectors)) + " bytes of the NDEF sectors");

    KeyDictionary keys = with_public(mad::nfc_key_a, options.keys);
    // The blocks of the area in order: (sector, block).
    std::vector<std::pair<std::size_t, std::size_t>> blocks;
    for (std::size_t s : sectors)
        for (std::size_t b = 0; b < data_blocks(s); ++b) blocks.emplace_back(s, classic::first_block(s) + b);
    const std::size_t used = (area->size() + block_bytes - 1) / block_bytes;
    auto block_data = [&](std::size_t i) {
        Block b{};
        const std::size_t from = i * block_bytes;
        std::copy_n(area->begin() + static_cast<std::ptrdiff_t>(from), std::min(block_bytes, area->size() - from),
                    b.begin());
        return b;
    };
    auto open = [&](std::size_t sector) {
        if (card.authenticated() && card.authenticated()->first == sector) return;
        if (!card.authenticate(sector, KeyType::A, keys))
            throw CardError(operation,
                            operation + ": NDEF sector " + std::to_string(sector) + " does not open with the NFC key");
    };
    // The first block with a zero length first, its own bytes last.
    Block empty_first = block_data(0);
    std::fill(empty_first.begin() + 1, empty_first.end(), 0);
    open(blocks[0].first);
    card.write_block(blocks[0].second, empty_first);
    for (std::size_t i = 1; i < used; ++i) {
        open(blocks[i].first);
        card.write_block(blocks[i].second, block_data(i));
    }
    open(blocks[0].first);
    card.write_block(blocks[0].second, block_data(0));
}

// ---- Type 2 -------------------------------------------------------------------------------------

ndef::Type2Container type2_container(PageCard& card, const std::array<std::uint8_t, 16>& first_pages) {
    const auto cc = ndef::decode_type2_container(std::span(first_pages).subspan(cc_page * page_bytes, page_bytes));
    if (!cc) no_ndef(card.info(), cc.error().reason);
    return *cc;
}

NdefContent read_type2(PageCard& card) {
    NdefContent content;
    content.card = card.info();
    content.mapping = NdefMapping::Type2;
    const auto head = card.read_pages(0);
    content.first_read = head;
    const auto cc = type2_container(card, head);
    content.capacity = cc.data_area_size;
    content.writable = cc.writable();
    Bytes area;
    for (std::size_t page = first_data_page; area.size() < cc.data_area_size; page += pages_per_read) {
        const auto pages = card.read_pages(page);
        area.insert(area.end(), pages.begin(), pages.end());
        area.resize(std::min(area.size(), cc.data_area_size));
        if (auto message = ndef::find_message(area)) {
            content.message = std::move(*message);
            return content;
        }
    }
    no_ndef(card.info(), ndef::find_message(area).error().reason);
}

std::array<std::uint8_t, 16> write_type2(PageCard& card, std::span<const std::uint8_t> message) {
    const std::string operation = "writing the NDEF message of the card " + card.info().uid_hex();
    const auto head = card.read_pages(0);
    const auto cc = type2_container(card, head);
    if (!cc.writable()) refuse(operation, "its capability container says it is read-only");
    const auto area = ndef::encode_message_area(message);
    if (!area) refuse(operation, std::string(area.error().reason));
    if (area->size() > cc.data_area_size)
        refuse(operation, "a message area of " + std::to_string(area->size()) + " bytes does not fit the " +
                              std::to_string(cc.data_area_size) + " bytes of the card");
    auto page_data = [&](std::size_t i) {
        Page p{};
        const std::size_t from = i * page_bytes;
        std::copy_n(area->begin() + static_cast<std::ptrdiff_t>(from), std::min(page_bytes, area->size() - from),
                    p.begin());
        return p;
    };
    const std::size_t used = (area->size() + page_bytes - 1) / page_bytes;
    Page empty_first = page_data(0);
    std::fill(empty_first.begin() + 1, empty_first.end(), 0);
    card.write_page(first_data_page, empty_first);
    for (std::size_t i = 1; i < used; ++i) card.write_page(first_data_page + i, page_data(i));
    card.write_page(first_data_page, page_data(0));
    return head;
}

// ---- Type 4 -------------------------------------------------------------------------------------

constexpr std::size_t frame_data = 60, apdu_header = 5, status_word = 2;

Bytes select_file(std::uint16_t id) {
    return {0x00, 0xA4, 0x00, 0x0C, 0x02, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
}

Bytes read_binary(std::size_t offset, std::size_t length) {
    return {0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset),
            static_cast<std::uint8_t>(length)};
}

struct Type4Files {
    ndef::Type4Container cc;
    std::size_t max_read = 0, max_write = 0;  // what one APDU can carry here
};

// Selects the application and its container, reads the container and selects the NDEF file.
Type4Files open_type4(Iso14443Card& card) {
    Bytes select_app{0x00, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(ndef::type4_application.size())};
    select_app.insert(select_app.end(), ndef::type4_application.begin(), ndef::type4_application.end());
    select_app.push_back(0x00);
    card.command(select_app, "selecting the NDEF application");
    card.command(select_file(ndef::type4_container_file), "selecting the capability container");
    constexpr std::size_t container_length = 15;
    const Bytes file = card.command(read_binary(0, container_length), "reading the capability container");
    const auto cc = ndef::decode_type4_container(file);
    if (!cc) no_ndef(card.info(), cc.error().reason);
    card.command(select_file(cc->ndef_file.file_id), "selecting the NDEF file");
    Type4Files files{*cc};
    files.max_read = std::min<std::size_t>(cc->max_read, frame_data - status_word);
    files.max_write = std::min<std::size_t>(cc->max_write, frame_data - apdu_header);
    return files;
}

NdefContent read_type4(Iso14443Card& card) {
    NdefContent content;
    content.card = card.info();
    content.mapping = NdefMapping::Type4;
    const Type4Files files = open_type4(card);
    const std::size_t size = files.cc.ndef_file.max_size;
    content.capacity = size;
    content.writable = files.cc.ndef_file.writable();
    Bytes file;
    while (file.size() < size) {
        const std::size_t length = std::min(files.max_read, size - file.size());
        const Bytes part = card.command(read_binary(file.size(), length), "reading the NDEF file");
        if (part.empty()) break;
        file.insert(file.end(), part.begin(), part.end());
        if (auto message = ndef::message_of_type4_file(file)) {
            content.message = std::move(*message);
            return content;
        }
    }
    no_ndef(card.info(), ndef::message_of_type4_file(file).error().reason);
}

// Writes a file that starts with its 2-byte length: the first APDU with the length zero, the
// length itself last, so that a write cut short leaves an empty message, never a wrong one.
void write_length_last(Iso14443Card& card, const Type4Files& files, std::span<const std::uint8_t> content) {
    auto update = [&](std::size_t offset, std::span<const std::uint8_t> data) {
        Bytes apdu{0x00, 0xD6, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset),
                   static_cast<std::uint8_t>(data.size())};
        apdu.insert(apdu.end(), data.begin(), data.end());
        card.command(apdu, "writing the NDEF file");
    };
    Bytes first(content.begin(),
                content.begin() + static_cast<std::ptrdiff_t>(std::min(files.max_write, content.size())));
    first[0] = first[1] = 0;
    update(0, first);
    for (std::size_t at = first.size(); at < content.size(); at += files.max_write)
        update(at, content.subspan(at, std::min(files.max_write, content.size() - at)));
    update(0, content.first(2));
}

void write_type4(Iso14443Card& card, std::span<const std::uint8_t> message) {
    const std::string operation = "writing the NDEF message of the card " + card.info().uid_hex();
    const Type4Files files = open_type4(card);
    if (!files.cc.ndef_file.writable()) refuse(operation, "its capability container says the NDEF file is read-only");
    if (message.size() + 2 > files.cc.ndef_file.max_size || message.size() > 0xFFFF)
        refuse(operation, "a message of " + std::to_string(message.size()) + " bytes does not fit the NDEF file of " +
                              std::to_string(files.cc.ndef_file.max_size) + " bytes");
    Bytes file{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
    file.insert(file.end(), message.begin(), message.end());
    write_length_last(card, files, file);
}

// READ BINARY and UPDATE BINARY reach offsets of 15 bits; larger files need the extended
// commands, which the application does not offer.
constexpr std::size_t largest_file = 0x7FFF;

// The whole file, which open_type4 has selected.
Type4File read_whole_file(Iso14443Card& card, const Type4Files& files) {
    Type4File out;
    out.card = card.info();
    out.file_id = files.cc.ndef_file.file_id;
    out.writable = files.cc.ndef_file.writable();
    const std::size_t size = files.cc.ndef_file.max_size;
    if (size > largest_file)
        throw CardError("reading the NDEF file", "the card's NDEF file of " + std::to_string(size) +
                                                     " bytes is larger than READ BINARY can reach");
    while (out.content.size() < size) {
        const std::size_t length = std::min(files.max_read, size - out.content.size());
        const Bytes part = card.command(read_binary(out.content.size(), length), "reading the NDEF file");
        if (part.size() != length)
            throw CardError("reading the NDEF file", "the card answered READ BINARY with " +
                                                         std::to_string(part.size()) + " bytes of " +
                                                         std::to_string(length) + " asked for");
        out.content.insert(out.content.end(), part.begin(), part.end());
    }
    return out;
}

void refuse_without_length(const std::string& operation, std::span<const std::uint8_t> content) {
    if (content.size() < 2) refuse(operation, "an NDEF file starts with the message's length on two bytes");
}

void refuse_unless_it_fits(const std::string& operation, const Type4Files& files,
                           std::span<const std::uint8_t> content) {
    if (!files.cc.ndef_file.writable()) refuse(operation, "its capability container says the NDEF file is read-only");
    if (content.size() > std::min<std::size_t>(files.cc.ndef_file.max_size, largest_file))
        refuse(operation, "the content has " + std::to_string(content.size()) + " bytes; the card's NDEF file holds " +
                              std::to_string(files.cc.ndef_file.max_size));
}

NdefMapping mapping_of(const CardInfo& card) {
    const auto kind = card.kind();
    if (kind.is_classic()) return NdefMapping::Classic;
    if (kind.family == cardrules::Family::PageCard) return NdefMapping::Type2;
    if (kind.iso14443_4) return NdefMapping::Type4;
    throw CardError("reading the NDEF message of the card " + card.uid_hex(),
                    "the card " + card.uid_hex() + " (" + card.description() + ") has no NDEF mapping");
}

}  // namespace

NdefContent read_ndef(Reader& reader, const CardInfo& card, const KeyDictionary& keys, Selection selection,
                      Leave leave) {
    switch (mapping_of(card)) {
        case NdefMapping::Classic: {
            ClassicCard c(reader, card, selection);
            auto content = read_classic(c, keys);
            if (leave == Leave::Halted) c.halt();
            return content;
        }
        case NdefMapping::Type2: {
            PageCard c(reader, card, selection);
            auto content = read_type2(c);
            if (leave == Leave::Halted) c.halt();
            return content;
        }
        case NdefMapping::Type4: {
            Iso14443Card c(reader, card, selection);
            auto content = read_type4(c);
            c.halt();
            return content;
        }
    }
    return {};
}

NdefWritten write_ndef(Reader& reader, const CardInfo& card, std::span<const std::uint8_t> message,
                       const NdefWriteOptions& options) {
    switch (mapping_of(card)) {
        case NdefMapping::Classic: {
            ClassicCard c(reader, card, options.selection);
            write_classic(c, message, options);
            if (options.leave == Leave::Halted) c.halt();
            return {};
        }
        case NdefMapping::Type2: {
            PageCard c(reader, card, options.selection);
            NdefWritten written{write_type2(c, message)};
            if (options.leave == Leave::Halted) c.halt();
            return written;
        }
        case NdefMapping::Type4: {
            Iso14443Card c(reader, card, options.selection);
            write_type4(c, message);
            c.halt();
            return {};
        }
    }
    return {};
}

Type4File read_type4_file(Reader& reader, const CardInfo& card, Selection selection) {
    Iso14443Card c(reader, card, selection);
    Type4File out = read_whole_file(c, open_type4(c));
    const auto type = cardrules::identify(card.atqa, card.sak, card.uid.size());
    if (type && cardrules::row(*type).native_version_size != 0)
        out.version = DesfireCard(reader, c.info(), Selection::InProtocol).version();
    c.halt();
    return out;
}

void write_type4_file(Reader& reader, const CardInfo& card, std::span<const std::uint8_t> content,
                      Selection selection) {
    const std::string operation = "writing the NDEF file of the card " + card.uid_hex();
    refuse_without_length(operation, content);
    Iso14443Card c(reader, card, selection);
    const Type4Files files = open_type4(c);
    refuse_unless_it_fits(operation, files, content);
    write_length_last(c, files, content);
    c.halt();
}

Type4Restore restore_type4_file(Reader& reader, const CardInfo& card, std::span<const std::uint8_t> content,
                                const std::function<bool(const Type4File&)>& confirm, Selection selection) {
    const std::string operation = "writing the NDEF file of the card " + card.uid_hex();
    refuse_without_length(operation, content);
    Iso14443Card c(reader, card, selection);
    const Type4Files files = open_type4(c);
    Type4Restore out{read_whole_file(c, files), false};
    const bool same = std::equal(content.begin(), content.end(), out.before.content.begin(), out.before.content.end());
    if (!same && confirm(out.before)) {
        refuse_unless_it_fits(operation, files, content);
        write_length_last(c, files, content);
        out.written = true;
    }
    c.halt();
    return out;
}

}  // namespace talvex
