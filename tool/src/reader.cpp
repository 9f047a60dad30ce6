#include "reader.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <talvex.h>
#include <cardrules/card_kind.hpp>

#include "errors.hpp"
#include "link_library.hpp"
#include "log.hpp"
#include "terminal.hpp"

namespace talvex_tool {

namespace {

constexpr std::uint8_t reqa = 0x26, wupa = 0x52;
constexpr std::uint8_t sel_level[] = {0x93, 0x95, 0x97};
constexpr std::uint8_t nvb_whole_uid_unknown = 0x20;
constexpr std::uint8_t cascade_tag = 0x88, sak_uid_incomplete = 0x04;
constexpr std::uint8_t rats_param = 0x50;  // FSD 64 bytes, CID 0
constexpr std::size_t max_cards = 16;      // more than any field holds; stops a runaway loop

std::uint32_t serial_of(std::span<const std::uint8_t> four) noexcept { return le32(four); }

Bytes bytes_of(std::uint32_t serial) {
    Bytes b(4);
    put_le32(b, serial);
    return b;
}

void reset_field() {
    check(log::exchange(TALVEX_reset(10), [] { return "field off and on"; }), "switching the field off and on");
}

std::string level_name(std::size_t level) { return fmt::format("cascade level {}", level + 1); }

// Anticollision and select through every cascade level of the one card that wins them; nothing
// when the card has gone idle: a select whose answer was lost is sent again, and a selected card
// that sees it falls silent.
std::optional<CardInfo> identify() {
    CardInfo card;
    for (std::size_t level = 0; level < std::size(sel_level); ++level) {
        std::uint32_t serial = 0;
        check(log::exchange(TALVEX_CaseAnticoll(nvb_whole_uid_unknown, sel_level[level], &serial),
                            [&] { return "anticollision, " + level_name(level); }),
              "anticollision");
        std::uint8_t sak = 0;
        const std::uint8_t st = log::exchange(TALVEX_CaseSelect(sel_level[level], serial, &sak),
                                              [&] { return "select, " + level_name(level); });
        if (st == 0x01) return std::nullopt;
        check(st, "selecting a card");
        const Bytes part = bytes_of(serial);
        if (part[0] == cascade_tag && (sak & sak_uid_incomplete)) {
            card.uid.insert(card.uid.end(), part.begin() + 1, part.end());
            continue;
        }
        card.uid.insert(card.uid.end(), part.begin(), part.end());
        card.sak = sak;
        return card;
    }
    throw ToolError(exit_refused, "a card answered with a UID longer than three cascade levels");
}

std::uint8_t select_by_uid(const CardInfo& card) {
    std::vector<Bytes> levels;
    if (card.uid.size() != 4 && card.uid.size() != 7 && card.uid.size() != 10)
        usage_error("a UID has 4, 7 or 10 bytes");
    // Every level but the last carries the cascade tag and three bytes of the UID.
    std::size_t at = 0;
    while (card.uid.size() - at > 4) {
        levels.push_back({cascade_tag, card.uid[at], card.uid[at + 1], card.uid[at + 2]});
        at += 3;
    }
    levels.emplace_back(card.uid.begin() + static_cast<std::ptrdiff_t>(at), card.uid.end());
    std::uint8_t sak = 0;
    for (std::size_t level = 0; level < levels.size(); ++level) {
        const std::uint8_t st = log::exchange(TALVEX_CaseSelect(sel_level[level], serial_of(levels[level]), &sak), [&] {
            return fmt::format("select {}, {}", to_hex(card.uid), level_name(level));
        });
        if (st == 0x01)
            throw ToolError(exit_no_card, fmt::format("the card {} is no longer in the field", to_hex(card.uid)));
        check(st, "selecting the card");
    }
    return sak;
}

void halt_selected(const CardInfo& card) {
    if (kind_of(card) == CardKind::Iso14443_4 && !card.ats.empty()) {
        // As with a halt below, a resent deselect finds the card already quiet.
        const std::uint8_t st = log::exchange(TALVEX_DeSelect(0), [] { return "deselect"; });
        if (st != 0x01) check(st, "deselecting an ISO 14443-4 card");
        return;
    }
    halt_card();
}

// Wakes the cards with `mode` and selects this one; returns its SAK and leaves the ATQA of the
// wake-up in `atqa`. A card that was left READY ignores a wake-up and drops back to IDLE, so it
// answers the next one; so does a card whose answer to a wake-up or a select was lost and that
// was sent the same frame again.
std::uint8_t wake_and_select(std::uint8_t mode, const CardInfo& card, std::uint16_t& atqa) {
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        const std::uint8_t st = log::exchange(TALVEX_request(mode, &atqa),
                                              [&] { return mode == wupa ? "wake-up (WUPA)" : "request (REQA)"; });
        if (st == 0x01 && attempt < attempts) continue;
        if (st == 0x01)
            throw ToolError(exit_no_card, fmt::format("the card {} is no longer in the field", to_hex(card.uid)));
        check(st, "waking the cards");
        try {
            return select_by_uid(card);
        } catch (const ToolError& e) {
            if (e.exit_code() != exit_no_card || attempt == attempts) throw;
        }
    }
}

// The ATQA of one card: every other card halted, it alone answers.
std::uint16_t own_atqa(const std::vector<CardInfo>& cards, std::size_t which) {
    reset_field();
    std::uint16_t atqa = 0;
    for (std::size_t j = 0; j < cards.size(); ++j) {
        if (j == which) continue;
        wake_and_select(reqa, cards[j], atqa);
        halt_card();
    }
    wake_and_select(reqa, cards[which], atqa);
    // Left halted like the others, so that the next wake-up finds every card alike.
    halt_card();
    return atqa;
}

std::optional<cardimage::Family> family_of_kind(const CardInfo& card) {
    switch (kind_of(card)) {
        case CardKind::Classic:
            return classic_image_family(classic_sectors(card));
        case CardKind::Shc1102:
            return cardimage::Family::Shc1102;
        case CardKind::Iso14443_4:
            return cardimage::Family::Iso14443_4;
        default:
            return std::nullopt;  // a page card's family is in its size
    }
}

}  // namespace

void halt_card() {
    // A halt whose answer was lost is sent again to a card that has already halted, and the
    // reader finds no card selected: the card is halted all the same.
    const std::uint8_t st = log::exchange(TALVEX_halt(), [] { return "halt"; });
    if (st != 0x01) check(st, "halting a card");
}

CardKind kind_of(const CardInfo& card) noexcept {
    // The card rules' one table; a card that offers Classic memory and ISO 14443-4 (SAK 28, 38)
    // is worked on as a Classic card, which is what the block commands mean.
    const auto kind = cardrules::card_kind(card.atqa, card.sak, card.uid.size());
    if (kind.is_classic()) return CardKind::Classic;
    if (kind.family == cardrules::Family::PageCard) return CardKind::Page;
    if (kind.family == cardrules::Family::Shc1102) return CardKind::Shc1102;
    if (kind.iso14443_4) return CardKind::Iso14443_4;
    return CardKind::Unknown;
}

const char* kind_name(CardKind kind) noexcept {
    switch (kind) {
        case CardKind::Classic:
            return "Classic";
        case CardKind::Page:
            return "Ultralight/NTAG";
        case CardKind::Shc1102:
            return "SHC1102";
        case CardKind::Iso14443_4:
            return "ISO 14443-4";
        case CardKind::Unknown:
            break;
    }
    return "unknown";
}

std::size_t classic_sectors(const CardInfo& card) noexcept {
    const auto size = cardrules::classic_size(cardrules::card_kind(card.atqa, card.sak, card.uid.size()).family);
    return cardrules::classic::sector_count(size.value_or(cardrules::classic::Size::K1));
}

cardimage::Family classic_image_family(std::size_t sectors) noexcept {
    switch (sectors) {
        case 5:
            return cardimage::Family::ClassicMini;
        case 32:
            return cardimage::Family::Classic2K;
        case 40:
            return cardimage::Family::Classic4K;
        default:
            return cardimage::Family::Classic1K;
    }
}

std::string type_name(const CardInfo& card) {
    if (card.family) return cardimage::family_name(*card.family);
    switch (kind_of(card)) {
        case CardKind::Classic:
            return cardimage::family_name(classic_image_family(classic_sectors(card)));
        case CardKind::Page:
            return "Ultralight/NTAG";
        case CardKind::Shc1102:
            return "SHC1102";
        case CardKind::Iso14443_4:
            return "ISO 14443-4";
        case CardKind::Unknown:
            break;
    }
    return "unknown";
}

void open_link(const std::optional<std::string>& device) {
    if (device) set_environment("PELLAM_LINK", *device);
    const int result = TALVEX_init();
    log::step(
        [&] { return fmt::format("opening the link: {}", result == 0 ? "ok" : fmt::format("result {}", result)); });
    if (result == 0) {
        settle_link_reason();
        return;
    }
    // A wrong connection string, or an image it names, is the user's to fix (usage); a device
    // that cannot be reached is a link failure.
    std::string reason = link_last_error();
    const bool usage = link_open_failure() == OpenFailure::bad_connection;
    const char* advice = usage ? "check the connection string given by --device or PELLAM_LINK"
                               : "check that the reader is plugged in and that --device or PELLAM_LINK names it";
    // The link library's reason already says that the link did not open, and names the string.
    const std::string message =
        fmt::format("{}; {}", reason.empty() ? std::string("cannot open the link to the reader") : reason, advice);
    ToolError error(usage ? exit_usage : exit_link, message);
    error.reason = std::move(reason);
    throw error;
}

std::vector<CardInfo> scan_field(bool with_ats) {
    reset_field();
    std::vector<CardInfo> cards;
    while (cards.size() < max_cards) {
        std::optional<CardInfo> found;
        // When a card's answer is lost the library sends the same frame again, and a card that
        // has already answered falls back to idle without a word: only a new request finds it.
        for (int attempt = 0; attempt < 3 && !found; ++attempt) {
            std::uint16_t atqa = 0;
            const std::uint8_t st = log::exchange(TALVEX_request(reqa, &atqa), [] { return "request (REQA)"; });
            if (st == 0x01) continue;
            check(st, "waking the cards");
            found = identify();
            if (found) found->atqa = atqa;
        }
        if (!found) break;
        CardInfo card = std::move(*found);
        card.family = family_of_kind(card);
        if (with_ats && kind_of(card) == CardKind::Iso14443_4) card.ats = request_ats();
        halt_selected(card);
        cards.push_back(std::move(card));
    }
    // With several cards answering, a request returns the OR of their ATQAs.
    if (cards.size() > 1)
        for (std::size_t i = 0; i + 1 < cards.size(); ++i) cards[i].atqa = own_atqa(cards, i);
    return cards;
}

std::uint8_t activate(const CardInfo& card) {
    std::uint16_t atqa = 0;
    return wake_and_select(wupa, card, atqa);
}

CardInfo choose_card(const std::vector<CardKind>& kinds, const std::optional<Bytes>& uid, bool with_ats) {
    return choose_card(std::vector<std::vector<CardKind>>{kinds}, uid, with_ats);
}

CardInfo choose_card(const std::vector<std::vector<CardKind>>& tiers, const std::optional<Bytes>& uid, bool with_ats) {
    const auto cards = scan_field(with_ats);
    if (cards.empty()) fail(0x01, Action());
    auto list = [&] {
        std::string out;
        for (const auto& c : cards)
            out += fmt::format("{}{} ({})", out.empty() ? "" : ", ", to_hex(c.uid), type_name(c));
        return out;
    };
    auto in = [](const std::vector<CardKind>& kinds, const CardInfo& c) {
        return std::find(kinds.begin(), kinds.end(), kind_of(c)) != kinds.end();
    };
    std::vector<CardKind> all;
    for (const auto& tier : tiers) all.insert(all.end(), tier.begin(), tier.end());
    if (uid) {
        for (const auto& c : cards)
            if (c.uid == *uid) {
                if (!in(all, c))
                    usage_error(fmt::format("the card {} is a {}, which this command does not work on", to_hex(c.uid),
                                            type_name(c)));
                return with_family(c);
            }
        throw ToolError(exit_no_card,
                        fmt::format("no card with UID {} in the field (found: {})", to_hex(*uid), list()));
    }
    for (const auto& tier : tiers) {
        std::vector<CardInfo> fitting;
        for (const auto& c : cards)
            if (in(tier, c)) fitting.push_back(c);
        if (fitting.size() == 1) return with_family(fitting.front());
        if (fitting.size() > 1) {
            std::string wanted;
            for (auto k : tier) wanted += fmt::format("{}{}", wanted.empty() ? "" : " or ", kind_name(k));
            usage_error(fmt::format("several {} cards in the field ({}): choose one with --uid", wanted, list()));
        }
    }
    std::string wanted;
    for (auto k : all) wanted += fmt::format("{}{}", wanted.empty() ? "" : " or ", kind_name(k));
    throw ToolError(exit_no_card, fmt::format("no {} card in the field (found: {})", wanted, list()));
}

Bytes request_ats() {
    std::uint8_t ats[60] = {};
    check(log::exchange(TALVEX_RATS(rats_param, ats), [] { return "RATS"; }), "asking for the ATS (RATS)");
    return Bytes(ats, ats + std::min<std::size_t>(ats[0], sizeof ats));
}

Bytes transceive(const Bytes& apdu) {
    if (apdu.size() > 60)
        usage_error(fmt::format("an APDU of {} bytes does not fit a reader frame (60 at most)", apdu.size()));
    std::uint8_t reply[60] = {};
    std::uint8_t length = 0;
    check(log::exchange(
              TALVEX_DSFBTrans(apdu.data(), static_cast<std::uint8_t>(apdu.size()), reply, &length),
              [&] { return fmt::format("APDU of {} bytes (INS {:02X})", apdu.size(), apdu.size() > 1 ? apdu[1] : 0); }),
          "sending an APDU");
    return Bytes(reply, reply + std::min<std::size_t>(length, sizeof reply));
}

}  // namespace talvex_tool
