// The scan job: every card in the field, each with its own ATQA, in the fewest exchanges.
#include <algorithm>
#include <set>

#include <talvex.h>

#include "atqa.hpp"
#include "observe.hpp"
#include "talvex/jobs.hpp"
#include "wire.hpp"

namespace talvex {

ScanResult scan(Reader& reader, const ScanOptions& options) {
    ScanResult result;
    auto& cards = result.cards;
    std::vector<std::uint16_t> answered;  // the OR of the cards still answering when each was found
    std::vector<std::size_t> levels;
    std::set<Bytes> found;  // the UIDs of `cards`

    // Pass 1: every card in turn, halted once found, so that the next request wakes the others.
    reader.reset_field();
    int silent = 0, restarts = 0;
    while (silent < wire::empty_field_probes) {
        const auto atqa = reader.request(Wake::Idle);
        if (!atqa) {
            ++silent;
            continue;
        }
        silent = 0;
        CardInfo card;
        std::size_t level = 0;
        bool complete = false;
        try {
            while (!complete) {
                ++level;
                const auto bytes = reader.anticollision(level);
                const auto sak = bytes ? reader.select_level(level, *bytes) : std::nullopt;
                if (!sak) break;  // an answer was lost and the card fell back: a new request
                complete = add_level(card.uid, *bytes, *sak, level);
                if (complete) card.sak = *sak;
            }
        } catch (const CardError& e) {
            result.complete = false;
            result.stopped = e.what();
            break;
        }
        if (!complete) {
            if (++restarts >= Reader::activation_rounds) {
                result.complete = false;
                result.stopped = "a card kept falling silent during activation";
                break;
            }
            continue;
        }
        restarts = 0;
        // Looked up, not searched for: a field of n cards would cost n² comparisons.
        if (!found.insert(card.uid).second) {
            reader.halt();
            result.complete = false;
            result.stopped = "the card " + card.uid_hex() + " answered again after it was halted";
            break;
        }
        card.atqa = *atqa;  // for now the OR; settled below
        if (options.with_ats && card.kind().iso14443_4) {
            std::uint8_t ats[60] = {};
            const std::uint8_t r = detail::told(TALVEX_RATS(wire::rats_parameter, ats), [] { return "RATS"; });
            if (r == status::ok)
                card.ats.assign(ats, ats + std::min<std::size_t>(ats[0], sizeof ats));
            else if (r != status::no_card)
                check(r, "asking the card " + card.uid_hex() + " for its ATS (RATS)");
            // A deselect halts the card whether or not the ATS's answer got through.
            const std::uint8_t d = detail::told(TALVEX_DeSelect(0), [] { return "deselect"; });
            if (d != status::no_card) check(d, "deselecting the card " + card.uid_hex());
            if (r == status::no_card) reader.halt();
        } else {
            reader.halt();
        }
        answered.push_back(*atqa);
        levels.push_back(level);
        cards.push_back(std::move(card));
    }

    // Each request was answered by the card found and every card found after it.
    detail::AtqaSolver solver(levels);
    std::vector<detail::AtqaSolver::Answer> first_pass;
    for (std::size_t i = 0; i < cards.size(); ++i) first_pass.push_back({i, cards.size() - 1, answered[i]});
    solver.answered(first_pass);

    // Pass 2, only when the ORs leave an ATQA open: the cards again, taken out from the last, so
    // that each request is answered by the cards found before it.
    if (options.own_atqa && !solver.all_known()) {
        reader.reset_field();
        for (std::size_t remaining = cards.size(); remaining > 0 && !solver.all_known(); --remaining) {
            std::optional<std::uint16_t> atqa;
            for (int attempt = 0; attempt < Reader::activation_rounds && !atqa; ++attempt) {
                atqa = reader.request(Wake::Idle);
                if (atqa && remaining > 1 && !reader.select(cards[remaining - 1].uid)) atqa.reset();
            }
            if (!atqa) break;
            solver.answered(0, remaining - 1, *atqa);
            if (remaining > 1) reader.halt();
        }
        // Last resort, for a card whose bits are shared on both sides: it alone, the others halted.
        for (std::size_t i = 0; i < cards.size() && !solver.all_known(); ++i) {
            if (solver.known(i)) continue;
            reader.reset_field();
            for (std::size_t j = 0; j < cards.size(); ++j) {
                if (j == i) continue;
                for (int attempt = 0; attempt < Reader::activation_rounds; ++attempt)
                    if (reader.request(Wake::Idle) && reader.select(cards[j].uid)) break;
                reader.halt();
            }
            if (const auto alone = reader.request(Wake::Idle)) solver.answered(i, i, *alone);
        }
        // Leaves no card half-woken for whatever comes next.
        reader.reset_field();
    }
    for (std::size_t i = 0; i < cards.size(); ++i) cards[i].atqa = solver.value(i);
    result.atqa_exact = solver.all_known();
    return result;
}

}  // namespace talvex
