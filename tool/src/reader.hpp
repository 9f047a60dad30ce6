// The reader and the cards in its field, through the public exports of the library only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <cardimage/image.hpp>
#include <talvex/cards.hpp>
#include <talvex/errors.hpp>
#include <talvex/reader.hpp>

#include "errors.hpp"
#include "hex.hpp"
#include "terminal.hpp"

namespace talvex_tool {

enum class CardKind { Classic, Page, Shc1102, Iso14443_4, Unknown };

struct CardInfo {
    Bytes uid;  // 4, 7 or 10 bytes, in the order they travel
    std::uint16_t atqa = 0;
    std::uint8_t sak = 0;
    Bytes ats;  // ISO 14443-4 cards, when asked for: length byte first
    // The card's family once known: Classic cards from the SAK, page cards from their size.
    std::optional<cardimage::Family> family;
};

CardKind kind_of(const CardInfo& card) noexcept;
// The family activation tells: a Classic card's from its SAK, an ISO 14443-4 card's from the row
// that names its ATQA and SAK; none for a page card, whose family is in its size.
std::optional<cardimage::Family> family_of_kind(const CardInfo& card);
const char* kind_name(CardKind kind) noexcept;
// The card's type as every output spells it: the family name ("Classic 1K", "NTAG213"), the kind
// while the family is not known.
std::string type_name(const CardInfo& card);
// Whether a job may show its progress (JobProgress): not with --json or -q, and only when stderr
// is a terminal. Set before the link opens.
void want_progress(bool wanted) noexcept;

// The progress line of a command, for the jobs that can run for seconds (a dump, a restore, an
// NDEF write that formats a card, a dictionary of keys tried): how long it has run, how many
// exchanges it took and what it does now, from the client library's account of each exchange.
// It appears once the command has run a second; any output clears it first (Context::print), and
// it goes with the object.
class JobProgress {
  public:
    explicit JobProgress(std::string job);
    ~JobProgress();
    JobProgress(const JobProgress&) = delete;
    JobProgress& operator=(const JobProgress&) = delete;
    void exchange(const std::string& what);

    // What the command is at, shown before the exchange ("writing sector 3 of 16").
    static void stage(std::string text);
    // For a command whose running long is its nature (scan --watch): no line at all.
    static void stop() noexcept;

  private:
    Progress line_;
    std::string job_, stage_;
    std::chrono::steady_clock::time_point start_, shown_{};
    std::size_t exchanges_ = 0;
};

// The card rules' identifier of the card's memory family: "classic_1k", "page", "shc1102", "none"
// (no memory protocol, as an ISO 14443-4 card that offers only that).
std::string family_id(const CardInfo& card);
// A Classic card's size from the card rules' kind of card, and its sectors: 5 (Mini), 16 (1K),
// 32 (2K) or 40 (4K).
cardrules::classic::Size classic_size(const CardInfo& card) noexcept;
std::size_t classic_sectors(const CardInfo& card) noexcept;

// Opens the link through the library. The connection string, when given, goes into PELLAM_LINK
// before the link is opened, so that it wins over the variable.
void open_link(const std::optional<std::string>& device);

// The client library's reader on the link open_link opened. Throws a ToolError before it.
talvex::Reader& client_reader();
// The client library's failures as the tool's exit codes: what the tool will not do is a usage
// error, a card that is gone is 3, a link that fails 4, anything the card or reader refused 1.
[[noreturn]] void rethrow_client_error(const talvex::Error& e);

// The card as the client library's jobs take it.
talvex::CardInfo client_card(const CardInfo& card);

// Every card in the field, each left halted (the client library's scan). A scan that stops
// while cards may still answer says so on stderr.
std::vector<CardInfo> scan_field(bool with_ats);

// The one card a command works on: the card with `uid` when given, else the only card of one of
// the `kinds`. Throws a ToolError naming the cards found when that is not one card.
CardInfo choose_card(const std::vector<CardKind>& kinds, const std::optional<Bytes>& uid, bool with_ats = false);
// As above, trying the tiers of kinds in turn: the first tier with any card in the field decides.
CardInfo choose_card(const std::vector<std::vector<CardKind>>& tiers, const std::optional<Bytes>& uid,
                     bool with_ats = false);

// As choose_card, the card as the scan found it: a page card's family is left to what reads it.
CardInfo choose_card_as_found(const std::vector<std::vector<CardKind>>& tiers, const std::optional<Bytes>& uid,
                              bool with_ats = false);

// The card with its family filled in; a page card's is found from its size, which costs reads
// (the client library's page_card_size), and the card is left halted.
CardInfo with_family(CardInfo card);
// As above, on a page card that stays selected: from `first_read` (pages 0 to 3) when the job
// has read them, else from a read of its own, and the reads that settle the size.
CardInfo with_family_selected(CardInfo card, const std::optional<std::array<std::uint8_t, 16>>& first_read = {});

// ---- The only card in the field ----
//
// A command given no --uid works on the only card of its kinds; the usual field holds one card.
// That card is used as anticollision selects it, and a wake-up that no card answers shows that
// it is alone, in place of a scan first (a field reset, a halt of each card, two requests that
// find none, a wake-up and the selects again). The wake-up is WUPA, which halted cards answer as
// well as idle ones, and the selected card falls out of its selection at it and keeps quiet. A
// wake-up whose answer is lost is sent again and then finds the selected card, now idle: it
// reads as another card, which sends the command to the scan, never the other way round.

enum class SoleCheck {
    // The job only reads: it runs on the selected card, and what it read counts once the wake-up
    // finds no other card.
    AfterJob,
    // The job may write: the wake-up comes first, then the card is woken and selected again.
    BeforeJob,
};

// Where a job finds its card: activated by UID, as anticollision left it selected, or, for an
// ISO 14443-4 card, past RATS with its ATS in `ats`.
struct Target {
    CardInfo card;
    talvex::Selection selection = talvex::Selection::Activate;
    Bytes ats;
    talvex::CardInfo client() const;
};

// A wake-up, anticollision and select: the card that wins, when it is of one of the kinds;
// `seen` tells whether any card answered.
std::optional<CardInfo> select_first(const std::vector<std::vector<CardKind>>& tiers, bool& seen);
// choose_card after the sole card's path found a field it does not take: a scan that finds no
// card, where a card answered a moment before, is taken for lost replies (both of its closing
// requests can be) and run once more.
CardInfo choose_card_again(const std::vector<std::vector<CardKind>>& tiers);
// RATS to the selected ISO 14443-4 card: its ATS.
Bytes enter_protocol(const CardInfo& card);
// True when none of `count` wake-ups finds a card.
bool no_card_wakes(int count);

// Runs job(const Target&) on the only card in the field of the kinds of `tiers`, checked as
// `check` says; an ISO 14443-4 card is checked once past RATS, where wake-ups leave it in its
// session (two wake-ups then, as one whose answer was lost looks the same as none). Nothing when
// the field is empty, holds other cards too or a card of another kind: the caller then scans. A
// failure of a job that only reads is the command's only when the card is alone.
template <class Job>
auto on_sole_card(const std::vector<std::vector<CardKind>>& tiers, SoleCheck check, Job&& job, bool& seen)
    -> std::optional<std::invoke_result_t<Job&, const Target&>> {
    using Result = std::invoke_result_t<Job&, const Target&>;
    auto first = select_first(tiers, seen);
    if (!first) return std::nullopt;
    Target target{std::move(*first), talvex::Selection::AlreadySelected, {}};
    if (kind_of(target.card) == CardKind::Iso14443_4) {
        target.ats = enter_protocol(target.card);
        if (!no_card_wakes(2)) return std::nullopt;
        target.selection = talvex::Selection::InProtocol;
        return job(target);
    }
    if (check == SoleCheck::BeforeJob) {
        if (!no_card_wakes(1)) return std::nullopt;
        target.selection = talvex::Selection::Activate;
        return job(target);
    }
    std::optional<Result> result;
    std::exception_ptr refused;
    try {
        result.emplace(job(target));
    } catch (const ToolError&) {
        refused = std::current_exception();
    }
    if (!no_card_wakes(1)) return std::nullopt;
    if (refused) std::rethrow_exception(refused);
    return result;
}

// The command's card and the job on it: the sole card's path without --uid, else (or when that
// finds another field) the card choose_card finds, activated by its UID.
template <class Job>
auto on_card(const std::vector<std::vector<CardKind>>& tiers, const std::optional<Bytes>& uid, SoleCheck check,
             Job&& job) -> std::invoke_result_t<Job&, const Target&> {
    bool seen = false;
    if (!uid)
        if (auto done = on_sole_card(tiers, check, job, seen)) return std::move(*done);
    return job(Target{seen ? choose_card_again(tiers) : choose_card(tiers, uid), talvex::Selection::Activate, {}});
}

}  // namespace talvex_tool
