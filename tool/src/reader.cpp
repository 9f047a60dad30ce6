#include "reader.hpp"

#include <algorithm>
#include <bit>
#include <chrono>

#include <fmt/format.h>
#include <talvex.h>
#include <cardrules/card_kind.hpp>
#include <cardrules/card_types.hpp>
#include <cardrules/uid.hpp>
#include <talvex/client.hpp>

#include "errors.hpp"
#include "link_library.hpp"
#include "log.hpp"
#include "terminal.hpp"

namespace talvex_tool {

std::optional<cardimage::Family> family_of_kind(const CardInfo& card) {
    switch (kind_of(card)) {
        case CardKind::Classic:
            return cardimage::classic_family(classic_size(card));
        case CardKind::Shc1102:
            return cardimage::Family::Shc1102;
        case CardKind::Iso14443_4: {
            // The row that names its ATQA and SAK, where it is one with files: DESFire, Type 4.
            const auto type = cardrules::identify(card.atqa, card.sak, card.uid.size());
            return type && cardrules::row(*type).layout == cardrules::MemoryLayout::Files
                       ? *type
                       : cardimage::Family::Iso14443_4;
        }
        default:
            return std::nullopt;  // a page card's family is in its size
    }
}

namespace {

// The link stays open until the process ends, when the link library closes it: the reader is
// never destroyed, so that nothing closes the link under a command that is still using it.
talvex::Reader*& reader_slot() {
    static talvex::Reader* reader = nullptr;
    return reader;
}

bool& progress_wanted() {
    static bool wanted = false;
    return wanted;
}

JobProgress*& running_job() {
    static JobProgress* job = nullptr;
    return job;
}

void observed(const std::string& what, std::uint8_t status) {
    log::exchange(status, [&] { return what; });
    if (auto* job = running_job()) job->exchange(what);
}

void open_client_reader() {
    auto*& reader = reader_slot();
    delete reader;
    reader = nullptr;
    reader = new talvex::Reader;
    // The client library's exchanges are told in -v as the tool's own are, and drive the progress
    // line; without either, the library builds no description of them.
    if (log::enabled || progress_wanted()) talvex::observe_exchanges(observed);
}

}  // namespace

talvex::Reader& client_reader() {
    if (!reader_slot()) throw ToolError(exit_link, "the link to the reader is not open");
    return *reader_slot();
}

void rethrow_client_error(const talvex::Error& e) {
    int code = exit_refused;
    if (dynamic_cast<const talvex::UnsafeOperation*>(&e) || dynamic_cast<const talvex::KeyFileError*>(&e))
        code = exit_usage;
    else if (dynamic_cast<const talvex::NoCardError*>(&e))
        code = exit_no_card;
    else if (dynamic_cast<const talvex::LinkError*>(&e))
        code = exit_link;
    ToolError error(code, e.what());
    error.status = e.status();
    throw error;
}

void fail(const talvex::Error& error, const Action& action) {
    if (const auto status = error.status()) fail(*status, action);
    rethrow_client_error(error);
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
            return cardrules::family_name(cardrules::Family::PageCard).data();
        case CardKind::Shc1102:
            return cardrules::family_name(cardrules::Family::Shc1102).data();
        case CardKind::Iso14443_4:
            return "ISO 14443-4";
        case CardKind::Unknown:
            break;
    }
    return "unknown";
}

cardrules::classic::Size classic_size(const CardInfo& card) noexcept {
    const auto size = cardrules::classic_size(cardrules::card_kind(card.atqa, card.sak, card.uid.size()).family);
    return size.value_or(cardrules::classic::Size::K1);
}

std::size_t classic_sectors(const CardInfo& card) noexcept {
    return cardrules::classic::sector_count(classic_size(card));
}

std::string type_name(const CardInfo& card) {
    if (card.family) return cardimage::family_name(*card.family);
    const CardKind kind = kind_of(card);
    if (kind == CardKind::Classic) return cardimage::family_name(cardimage::classic_family(classic_size(card)));
    // An ISO 14443-4 card whose ATQA and SAK a row names is that row's type; page cards all
    // answer alike, so their kind stands until reads tell them apart.
    if (kind == CardKind::Iso14443_4)
        if (const auto type = cardrules::identify(card.atqa, card.sak, card.uid.size()))
            return cardrules::row(*type).name.data();
    return kind_name(kind);
}

void want_progress(bool wanted) noexcept { progress_wanted() = wanted && is_terminal(stderr); }

JobProgress::JobProgress(std::string job)
    : line_(progress_wanted()), job_(std::move(job)), start_(std::chrono::steady_clock::now()) {
    if (line_.enabled()) running_job() = this;
}

JobProgress::~JobProgress() {
    if (running_job() == this) running_job() = nullptr;
}

void JobProgress::exchange(const std::string& what) {
    ++exchanges_;
    const auto now = std::chrono::steady_clock::now();
    // A job that ends within a second shows nothing; a longer one a line ten times a second.
    if (now - start_ < std::chrono::seconds(1) || now - shown_ < std::chrono::milliseconds(100)) return;
    shown_ = now;
    const auto seconds = std::chrono::duration<double>(now - start_).count();
    line_.show(fmt::format("{}: {}{:.0f} s, {} exchanges: {}", job_, stage_.empty() ? "" : stage_ + ", ", seconds,
                           exchanges_, what));
}

void JobProgress::stage(std::string text) {
    if (auto* job = running_job()) job->stage_ = std::move(text);
}

void JobProgress::stop() noexcept {
    if (auto* job = running_job()) {
        job->line_.clear();
        running_job() = nullptr;
    }
}

std::string family_id(const CardInfo& card) {
    auto family = cardrules::card_kind(card.atqa, card.sak, card.uid.size()).family;
    // An image's family is what the file says the card is, whatever its SAK.
    if (card.family) {
        const std::size_t sectors = cardimage::sector_count(*card.family);
        if (sectors)
            family = sectors == 5    ? cardrules::Family::ClassicMini
                     : sectors == 16 ? cardrules::Family::Classic1K
                     : sectors == 32 ? cardrules::Family::Classic2K
                                     : cardrules::Family::Classic4K;
        else if (cardimage::page_card_type(*card.family))
            family = cardrules::Family::PageCard;
        else if (*card.family == cardimage::Family::Shc1102)
            family = cardrules::Family::Shc1102;
        else
            family = cardrules::Family::None;
    }
    return std::string(cardrules::family_id(family));
}

void open_link(const std::optional<std::string>& device) {
    if (device) set_environment("PELLAM_LINK", *device);
    try {
        open_client_reader();
        log::step([] { return std::string("opening the link: ok"); });
        settle_link_reason();
        return;
    } catch (const talvex::LinkError&) {
        log::step([] { return std::string("opening the link: refused"); });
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
    talvex::ScanResult result;
    try {
        result = talvex::scan(client_reader(), {.with_ats = with_ats});
    } catch (const talvex::Error& e) {
        rethrow_client_error(e);
    }
    // A scan cut short must not pass for the whole field.
    if (!result.complete) fmt::print(stderr, "talvex: the scan stopped early: {}\n", result.stopped);
    std::vector<CardInfo> cards;
    for (auto& found : result.cards) {
        CardInfo card{std::move(found.uid), found.atqa, found.sak, std::move(found.ats), std::nullopt};
        card.family = family_of_kind(card);
        cards.push_back(std::move(card));
    }
    return cards;
}

CardInfo choose_card(const std::vector<CardKind>& kinds, const std::optional<Bytes>& uid, bool with_ats) {
    return choose_card(std::vector<std::vector<CardKind>>{kinds}, uid, with_ats);
}

talvex::CardInfo client_card(const CardInfo& card) { return {card.uid, card.atqa, card.sak, card.ats}; }

CardInfo with_family(CardInfo card) {
    if (card.family || kind_of(card) != CardKind::Page) return card;
    try {
        const auto size = talvex::page_card_size(client_reader(), client_card(card));
        if (size.type) card.family = cardimage::page_card_family(*size.type);
    } catch (const talvex::Error& e) {
        rethrow_client_error(e);
    }
    return card;
}

CardInfo with_family_selected(CardInfo card, const std::optional<std::array<std::uint8_t, 16>>& first_read) {
    if (card.family || kind_of(card) != CardKind::Page) return card;
    try {
        talvex::PageCard page_card(client_reader(), client_card(card), talvex::Selection::AlreadySelected);
        const auto size = talvex::page_card_size(page_card, first_read ? *first_read : page_card.read_pages(0));
        if (size.type) card.family = cardimage::page_card_family(*size.type);
    } catch (const talvex::Error& e) {
        rethrow_client_error(e);
    }
    return card;
}

CardInfo choose_card(const std::vector<std::vector<CardKind>>& tiers, const std::optional<Bytes>& uid, bool with_ats) {
    return with_family(choose_card_as_found(tiers, uid, with_ats));
}

talvex::CardInfo Target::client() const {
    auto out = client_card(card);
    if (!ats.empty()) out.ats = ats;
    return out;
}

std::optional<CardInfo> select_first(const std::vector<std::vector<CardKind>>& tiers, bool& seen) {
    std::optional<talvex::CardInfo> first;
    try {
        first = client_reader().activate_next(talvex::Wake::All);
    } catch (const talvex::Error& e) {
        rethrow_client_error(e);
    }
    if (!first) return std::nullopt;
    seen = true;
    // The wake-up's answer is the OR of every card's: bits of the UID size that the card selected
    // does not have, or two bit-frame bits (a card sets one), are other cards' answers. The field
    // goes to the scan before a job runs on the wrong card.
    namespace uid = cardrules::uid;
    const std::uint16_t own_size = uid::atqa_size_for_levels(uid::cascade_levels(first->uid.size()));
    if ((first->atqa & uid::atqa_uid_size_bits) != own_size ||
        std::popcount(static_cast<std::uint16_t>(first->atqa & uid::atqa_bit_frame_bits)) > 1)
        return std::nullopt;
    CardInfo card{std::move(first->uid), first->atqa, first->sak, {}, std::nullopt};
    card.family = family_of_kind(card);
    for (const auto& tier : tiers)
        if (std::find(tier.begin(), tier.end(), kind_of(card)) != tier.end()) return card;
    return std::nullopt;
}

CardInfo choose_card_again(const std::vector<std::vector<CardKind>>& tiers) {
    try {
        return choose_card(tiers, std::nullopt);
    } catch (const ToolError& e) {
        if (e.exit_code() != exit_no_card || e.status != talvex::status::no_card) throw;
    }
    return choose_card(tiers, std::nullopt);
}

Bytes enter_protocol(const CardInfo& card) {
    try {
        return talvex::Iso14443Card(client_reader(), client_card(card), talvex::Selection::AlreadySelected).ats();
    } catch (const talvex::Error& e) {
        rethrow_client_error(e);
    }
}

bool no_card_wakes(int count) {
    try {
        for (int i = 0; i < count; ++i)
            if (client_reader().request(talvex::Wake::All)) return false;
    } catch (const talvex::Error& e) {
        rethrow_client_error(e);
    }
    return true;
}

CardInfo choose_card_as_found(const std::vector<std::vector<CardKind>>& tiers, const std::optional<Bytes>& uid,
                              bool with_ats) {
    const auto cards = scan_field(with_ats);
    if (cards.empty()) fail(talvex::status::no_card, Action());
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
                return c;
            }
        throw ToolError(exit_no_card,
                        fmt::format("no card with UID {} in the field (found: {})", to_hex(*uid), list()));
    }
    for (const auto& tier : tiers) {
        std::vector<CardInfo> fitting;
        for (const auto& c : cards)
            if (in(tier, c)) fitting.push_back(c);
        if (fitting.size() == 1) return fitting.front();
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

}  // namespace talvex_tool
