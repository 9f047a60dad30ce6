#include "atqa.hpp"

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

void AtqaSolver::answered(std::size_t first, std::size_t last, std::uint16_t value) {
    std::vector<std::size_t> cards;
    for (std::size_t i = first; i <= last; ++i) cards.push_back(i);
    answered(cards, value);
}

void AtqaSolver::answered(const std::vector<std::size_t>& cards, std::uint16_t value) {
    if (cards.empty()) return;
    answers_.push_back({cards, value});
    settle();
}

bool AtqaSolver::all_known() const noexcept {
    for (std::size_t i = 0; i < set_.size(); ++i)
        if (!known(i)) return false;
    return true;
}

void AtqaSolver::settle() {
    bool changed = true;
    while (changed) {
        changed = false;
        for (const auto& a : answers_) changed = apply(a) || changed;
        for (std::size_t i = 0; i < set_.size(); ++i) changed = apply_structure(i) || changed;
    }
}

bool AtqaSolver::apply(const Answer& answer) {
    bool changed = false;
    // No card that answered has a bit the OR lacks.
    for (std::size_t c : answer.cards) {
        const auto more = static_cast<std::uint16_t>(clear_[c] | ~answer.value);
        changed = changed || more != clear_[c];
        clear_[c] = more;
    }
    // Each bit of the OR comes from some card that answered: when only one of them can have it,
    // that one has it.
    for (int bit = 0; bit < 16; ++bit) {
        const auto mask = static_cast<std::uint16_t>(1u << bit);
        if (!(answer.value & mask)) continue;
        std::size_t candidates = 0, candidate = 0;
        bool held = false;
        for (std::size_t c : answer.cards) {
            if (set_[c] & mask) held = true;
            if (!(clear_[c] & mask)) ++candidates, candidate = c;
        }
        if (!held && candidates == 1) {
            set_[candidate] |= mask;
            changed = true;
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
