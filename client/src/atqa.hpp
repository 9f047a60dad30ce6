// Each card's own ATQA from the ORs that requests return. A request answered by several cards
// gives the OR of their answers; knowing which cards answered each request, and the parts of an
// answer that ISO/IEC 14443-3 fixes (bits 7 and 8 give the UID size, exactly one of bits 1 to 5
// is set), often leaves one answer possible for every card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvex::detail {

class AtqaSolver {
  public:
    // One card for each cascade level count (1 to 3) given.
    explicit AtqaSolver(const std::vector<std::size_t>& levels);

    // The cards first..last (inclusive, in the order they were given) answered a request with
    // this value.
    struct Answer {
        std::size_t first, last;
        std::uint16_t value;
    };
    void answered(std::size_t first, std::size_t last, std::uint16_t value) { answered({{first, last, value}}); }
    // Several requests at once, settled together: the cost of settling is linear in the cards and
    // the answers, not in their product.
    void answered(const std::vector<Answer>& answers);

    bool known(std::size_t card) const noexcept {
        return static_cast<std::uint16_t>(set_[card] | clear_[card]) == 0xFFFF;
    }
    bool all_known() const noexcept;
    // The bits known to be set; the card's ATQA once known() holds.
    std::uint16_t value(std::size_t card) const noexcept { return set_[card]; }

  private:
    void exclude(const std::vector<Answer>& answers);
    bool attribute();
    bool apply_structure(std::size_t card);

    std::vector<std::uint16_t> set_, clear_;
    std::vector<Answer> answers_;
};

}  // namespace talvex::detail
