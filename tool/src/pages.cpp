#include "pages.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <talvex.h>

#include "errors.hpp"
#include "log.hpp"

namespace talvex_tool {

namespace {

constexpr std::uint8_t bad_argument = 0x07;
constexpr std::uint8_t card_refused = 0x0B;
constexpr std::size_t shc_pages = 16, shc_key_page = 3;
// Replies to a frame hold 60 bytes of data; a response carries its status word in two of them.
constexpr std::size_t frame_response = 58, frame_command_data = 55;

void expect_ok(const Bytes& response, const char* what) {
    if (response.size() < 2) throw ToolError(exit_refused, fmt::format("the card gave no status word to {}", what));
    const std::uint8_t sw1 = response[response.size() - 2], sw2 = response.back();
    if (sw1 != 0x90 || sw2 != 0x00)
        throw ToolError(exit_refused,
                        fmt::format("the card answered {} with status word {:02X}{:02X}", what, sw1, sw2));
}

void select_file(std::uint16_t id, const char* what) {
    expect_ok(
        transceive({0x00, 0xA4, 0x00, 0x0C, 0x02, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)}),
        what);
}

Bytes read_binary(std::size_t offset, std::size_t length) {
    Bytes r = transceive({0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset),
                          static_cast<std::uint8_t>(length)});
    expect_ok(r, "READ BINARY");
    r.resize(r.size() - 2);
    if (r.size() != length)
        throw ToolError(exit_refused, "the card answered READ BINARY with fewer bytes than asked for");
    return r;
}

}  // namespace

std::size_t page_count(const CardInfo& card) {
    std::uint8_t data[16];
    std::size_t readable = 0, refused = 256;  // page `readable` reads, page `refused` does not
    check(log::exchange(TALVEX_read(0, data), [] { return "read page 0"; }), Action::on_page(Action::Read, 0));
    while (refused - readable > 1) {
        const std::size_t mid = (readable + refused) / 2;
        const std::uint8_t st = log::exchange(TALVEX_read(static_cast<std::uint8_t>(mid), data),
                                              [&] { return fmt::format("read page {} (finding the size)", mid); });
        if (st == 0) {
            readable = mid;
        } else if (st == bad_argument) {
            refused = mid;
            activate(card);  // a real tag stops answering after refusing a command
        } else {
            fail(st, Action::on_page(Action::Read, mid));
        }
    }
    return refused;
}

CardInfo with_family(CardInfo card) {
    if (card.family || kind_of(card) != CardKind::Page) return card;
    activate(card);
    card.family = family_for_pages(page_count(card));
    halt_card();
    return card;
}

// Cards of the same size (an NTAG210 and an Ultralight EV1 of 20 pages) read alike here; the
// size names the first of them.
std::optional<cardimage::Family> family_for_pages(std::size_t pages) noexcept {
    const auto type = cardrules::type_from_pages(pages);
    if (!type) return std::nullopt;
    return cardimage::page_card_family(*type);
}

std::pair<std::size_t, std::size_t> user_pages(cardimage::Family family) noexcept {
    const auto type = cardimage::page_card_type(family);
    if (!type) return {4, 16};  // the SHC1102
    return {cardrules::first_user_page, cardrules::geometry(*type).user_end};
}

Bytes read_pages(const CardInfo& card, std::size_t pages) {
    std::vector<bool> known;
    Bytes memory = read_pages(card, pages, known);
    if (std::find(known.begin(), known.end(), false) != known.end())
        throw ToolError(exit_refused, "the card refused to read some of its pages");
    return memory;
}

Bytes read_pages(const CardInfo& card, std::size_t pages, std::vector<bool>& known) {
    Bytes memory(pages * 4, 0);
    known.assign(pages * 4, false);
    std::vector<std::size_t> refused;
    // A read of page p answers pages p to p + 3, rolling over past the last page to page 0.
    const auto read_at = [&](std::size_t page) {
        std::uint8_t data[16];
        const std::uint8_t st = log::exchange(TALVEX_read(static_cast<std::uint8_t>(page), data),
                                              [&] { return fmt::format("read pages {} to {}", page, page + 3); });
        if (st == card_refused) {
            activate(card);  // a real tag stops answering after refusing a command
            return false;
        }
        check(st, Action::on_page(Action::Read, page));
        for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t p = (page + i) % pages;
            std::copy_n(data + i * 4, 4, memory.begin() + static_cast<std::ptrdiff_t>(p * 4));
            std::fill_n(known.begin() + static_cast<std::ptrdiff_t>(p * 4), 4, true);
        }
        return true;
    };
    for (std::size_t page = 0; page < pages; page += 4)
        if (!read_at(page)) refused.push_back(page);
    // A refused read holds a page the card will not show; the reads that start next to it tell
    // which of its pages the card does show.
    for (const std::size_t page : refused) {
        for (std::size_t start = page >= 3 ? page - 3 : 0; start < std::min(page + 4, pages); ++start) {
            bool unknown = false;
            for (std::size_t i = 0; i < 4; ++i) unknown = unknown || !known[(start + i) % pages * 4];
            if (unknown) read_at(start);
        }
    }
    return memory;
}

std::uint8_t write_page(std::size_t page, std::span<const std::uint8_t, 4> data) {
    return log::exchange(TALVEX_ULwrite(static_cast<std::uint8_t>(page), data.data()),
                         [&] { return fmt::format("write page {}", page); });
}

Bytes read_shc1102(std::vector<bool>& known) {
    Bytes memory;
    known.clear();
    for (std::size_t page = 0; page < shc_pages; ++page) {
        std::uint8_t data[4];
        check(log::exchange(TALVEX_readshc1102(static_cast<std::uint8_t>(page), data),
                            [&] { return fmt::format("read SHC1102 page {}", page); }),
              Action::on_page(Action::Read, page));
        memory.insert(memory.end(), data, data + 4);
        known.insert(known.end(), 4, page != shc_key_page);
    }
    return memory;
}

NdefFile read_type4_ndef_file() {
    expect_ok(transceive({0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01, 0x00}),
              "the selection of the NDEF application");
    select_file(0xE103, "the selection of the capability container");
    const Bytes cc = read_binary(0, 15);
    NdefFile file;
    file.max_read = std::min<std::size_t>(static_cast<std::size_t>(cc[3] << 8 | cc[4]), frame_response);
    file.max_write = std::min<std::size_t>(static_cast<std::size_t>(cc[5] << 8 | cc[6]), frame_command_data);
    if (cc[7] != 0x04 || file.max_read == 0)
        throw ToolError(exit_refused, "the card's capability container declares no NDEF file");
    file.file_id = static_cast<std::uint16_t>(cc[9] << 8 | cc[10]);
    file.max_size = static_cast<std::size_t>(cc[11] << 8 | cc[12]);
    select_file(file.file_id, "the selection of the NDEF file");
    for (std::size_t at = 0; at < file.max_size; at += file.max_read) {
        const Bytes part = read_binary(at, std::min(file.max_read, file.max_size - at));
        file.content.insert(file.content.end(), part.begin(), part.end());
    }
    return file;
}

void write_type4_ndef_file(const NdefFile& file, std::span<const std::uint8_t> content) {
    if (content.size() > file.max_size)
        usage_error(
            fmt::format("the image's NDEF file has {} bytes; the card's holds {}", content.size(), file.max_size));
    for (std::size_t at = 0; at < content.size(); at += file.max_write) {
        const std::size_t n = std::min(file.max_write, content.size() - at);
        Bytes apdu(5 + n);
        apdu[1] = 0xD6;
        apdu[2] = static_cast<std::uint8_t>(at >> 8);
        apdu[3] = static_cast<std::uint8_t>(at);
        apdu[4] = static_cast<std::uint8_t>(n);
        std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(at), n, apdu.begin() + 5);
        expect_ok(transceive(apdu), "UPDATE BINARY");
    }
}

}  // namespace talvex_tool
