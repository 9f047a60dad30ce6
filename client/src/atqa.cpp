#include "atqa.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include <cardrules/uid.hpp>

namespace talvex::detail {

namespace {
using cardrules::uid::atqa_bit_frame_bits;
using cardrules::uid::atqa_uid_size_bits;
}  // namespace

AtqaSolver::AtqaSolver(const std::vector<std::size_t>& levels) : set_(levels.size(), 0), clear_(levels.size(), 0) {
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const std::uint16_t size = cardrules::uid::atqa_size_for_levels(levels[i]);
        set_[i] |= size;
        clear_[i] |= static_cast<std::uint16_t>(atqa_uid_size_bits & ~size);
    }
}

void AtqaSolver::answered(const std::vector<Answer>& answers) {
    if (answers.empty()) return;
    answers_.insert(answers_.end(), answers.begin(), answers.end());
    exclude(answers);
    bool changed = true;
    while (changed) {
        changed = attribute();
        for (std::size_t i = 0; i < set_.size(); ++i) changed = apply_structure(i) || changed;
    }
}

bool AtqaSolver::all_known() const noexcept {
    for (std::size_t i = 0; i < set_.size(); ++i)
        if (!known(i)) return false;
    return true;
}

void AtqaSolver::exclude(const std::vector<Answer>& answers) {
    // No card that answered has a bit the OR lacks: per bit, the number of answers lacking it
    // that cover each card, swept once over the cards.
    std::vector<std::array<int, 16>> starts(set_.size() + 1, std::array<int, 16>{});
    for (const auto& a : answers)
        for (int bit = 0; bit < 16; ++bit)
            if (!(a.value & (1u << bit))) ++starts[a.first][bit], --starts[a.last + 1][bit];
    std::array<int, 16> covering{};
    for (std::size_t c = 0; c < set_.size(); ++c)
        for (int bit = 0; bit < 16; ++bit)
            if ((covering[bit] += starts[c][bit]) > 0) clear_[c] |= static_cast<std::uint16_t>(1u << bit);
}

bool AtqaSolver::attribute() {
    // Each bit of an OR comes from some card that answered: when none is known to have it and only
    // one of them can, that one has it. Counts over ranges come from running sums, one a bit.
    const std::size_t n = set_.size();
    bool changed = false;
    std::vector<std::uint32_t> held(n + 1), open(n + 1);
    for (int bit = 0; bit < 16; ++bit) {
        const auto mask = static_cast<std::uint16_t>(1u << bit);
        bool asked = false;
        for (const auto& a : answers_) asked = asked || (a.value & mask);
        if (!asked) continue;
        for (std::size_t c = 0; c < n; ++c) {
            held[c + 1] = held[c] + ((set_[c] & mask) ? 1 : 0);
            open[c + 1] = open[c] + ((clear_[c] & mask) ? 0 : 1);
        }
        for (const auto& a : answers_) {
            if (!(a.value & mask) || held[a.last + 1] != held[a.first]) continue;
            if (open[a.last + 1] - open[a.first] != 1) continue;
            // The one card of the range that may have the bit: where the running sum steps.
            const auto at = std::upper_bound(open.begin() + static_cast<std::ptrdiff_t>(a.first + 1),
                                             open.begin() + static_cast<std::ptrdiff_t>(a.last + 2), open[a.first]);
            const auto card = static_cast<std::size_t>(at - open.begin()) - 1;
            if (!(set_[card] & mask)) {
                set_[card] |= mask;
                changed = true;
            }
        }
    }
    return changed;
}

bool AtqaSolver::apply_structure(std::size_t card) {
    // Exactly one of the bit-frame anticollision bits is set.
    const std::uint16_t before = clear_[card] | set_[card];
    if (set_[card] & atqa_bit_frame_bits) {
        clear_[card] |= static_cast<std::uint16_t>(atqa_bit_frame_bits & ~set_[card]);
    } else {
        const auto open = static_cast<std::uint16_t>(atqa_bit_frame_bits & ~clear_[card]);
        if (std::popcount(open) == 1) set_[card] |= open;
    }
    return static_cast<std::uint16_t>(clear_[card] | set_[card]) != before;
}

}  // namespace talvex::detail
