#include "errors.hpp"

#include <fmt/format.h>

#include "link_library.hpp"

namespace talvex_tool {

namespace {

// The reader's statuses as the client library names them.
using namespace talvex::status;
constexpr std::uint8_t no_reply = exchange_failed;

std::string verb_text(const Action& a) {
    switch (a.verb) {
        case Action::Authenticate:
            return "authenticating";
        case Action::Read:
            return "reading";
        case Action::Write:
            return "writing";
        case Action::Increment:
            return "incrementing";
        case Action::Decrement:
            return "decrementing";
        case Action::Restore:
            return "restoring";
        case Action::Transfer:
            return "transferring to";
        case Action::Other:
            break;
    }
    return a.what;
}

std::string unit(const Action& a) {
    if (a.index < 0) return a.what.empty() ? std::string("the card") : a.what;
    return fmt::format("{} {}", a.page ? "page" : "block", a.index);
}

// "reading block 21", or the free text of an Other action.
std::string doing(const Action& a) {
    if (a.verb == Action::Other) return a.what;
    if (a.verb == Action::Authenticate) return fmt::format("authenticating sector {}", a.sector);
    return verb_text(a) + " " + unit(a);
}

std::string sector_prefix(const Action& a) { return a.sector >= 0 ? fmt::format("sector {}: ", a.sector) : ""; }

std::string with_key(const Action& a) { return a.key ? fmt::format(" with key {}", key_name(*a.key)) : ""; }

}  // namespace

Action Action::on_block(Verb verb, std::size_t block, std::size_t sector, std::optional<KeyType> key) {
    Action a;
    a.verb = verb;
    a.index = static_cast<int>(block);
    a.sector = static_cast<int>(sector);
    a.key = key;
    return a;
}

Action Action::on_sector(Verb verb, std::size_t sector, std::optional<KeyType> key) {
    Action a;
    a.verb = verb;
    a.sector = static_cast<int>(sector);
    a.key = key;
    return a;
}

Action Action::on_page(Verb verb, std::size_t page) {
    Action a;
    a.verb = verb;
    a.page = true;
    a.index = static_cast<int>(page);
    return a;
}

std::string explain(std::uint8_t status, const Action& a) {
    switch (status) {
        case no_card:
            return "no card in the field: place a card on the reader (or check --uid)";
        case auth_failed:
            return fmt::format("authentication failed for sector {}{}: give the right key with --key or --keys FILE",
                               a.sector, with_key(a));
        case access_denied:
            if (a.verb == Action::Other) return fmt::format("access denied: {}", a.what);
            return fmt::format("{}access conditions forbid {}{}", sector_prefix(a), doing(a), with_key(a));
        case card_refused:
            if (a.page) return fmt::format("the card refused {}: the page is locked or read-only", doing(a));
            return fmt::format(
                "{}the card refused {}: block 0 is read-only, and a sector whose trailer has "
                "inconsistent access bits is locked for good",
                sector_prefix(a), doing(a));
        case value_format:
            return fmt::format(
                "{}{} is not a value block, or the result would not fit 32 bits (format it with "
                "'talvex value set')",
                sector_prefix(a), unit(a));
        case not_supported:
            return fmt::format("the card in the field does not support {}", doing(a));
        case bad_argument:
            return fmt::format("the reader refused {}: out of range for this card or reader", doing(a));
        case not_stored:
            return fmt::format(
                "{} was not done: the card's image file could not keep the change, so the card "
                "is as it was",
                doing(a));
        case compare_failed:
            return fmt::format("{} holds different data than expected", unit(a));
        case no_reply:
            return fmt::format("the reader did not answer while {}: check the connection and --device", doing(a));
        default:
            return fmt::format("the reader refused {} with status 0x{:02X}", doing(a), status);
    }
}

int exit_code_for(std::uint8_t status) noexcept {
    if (status == no_card) return exit_no_card;
    if (status == no_reply) return exit_link;
    return exit_refused;
}

namespace {
std::string g_seen_reason;
}

void settle_link_reason() { g_seen_reason = link_last_error(); }

void fail(std::uint8_t status, const Action& action) {
    ToolError error(exit_code_for(status), explain(status, action));
    error.status = status;
    // A reason the link library gave since the last look belongs to this failure: an emulated
    // card that could not save a change says why here.
    std::string reason = link_last_error();
    if (!reason.empty() && reason != g_seen_reason) {
        g_seen_reason = reason;
        error = ToolError(error.exit_code(), fmt::format("{} ({})", error.what(), reason));
        error.status = status;
        error.reason = std::move(reason);
    }
    throw error;
}

}  // namespace talvex_tool
