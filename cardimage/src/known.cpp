#include "cardimage/known.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>

namespace cardimage {

namespace {

#if defined(__GLIBCXX__)
// libstdc++ keeps a vector<bool>'s flags in whole words from the first, flag i in bit i % W of
// word i / W, and its iterators name that word: the standard gives no other way to the words.
using Word = std::_Bit_type;
constexpr std::size_t kWordBits = sizeof(Word) * CHAR_BIT;

const Word* words(const std::vector<bool>& flags) noexcept { return flags.begin()._M_p; }

Word low_bits(std::size_t count) noexcept { return count >= kWordBits ? ~Word{0} : (Word{1} << count) - 1; }

// Flags [at, at + count) as the low bits of a word, count from 1 to kWordBits, all of them within
// the vector.
Word bits(const Word* w, std::size_t at, std::size_t count) noexcept {
    const std::size_t index = at / kWordBits, shift = at % kWordBits;
    Word value = w[index] >> shift;
    if (shift != 0 && shift + count > kWordBits) value |= w[index + 1] << (kWordBits - shift);
    return value & low_bits(count);
}
#endif

}  // namespace

bool all_set(const std::vector<bool>& flags, std::size_t first, std::size_t count) noexcept {
#if defined(__GLIBCXX__)
    const Word* w = words(flags);
    for (std::size_t at = first, end = first + count; at < end; at += kWordBits) {
        const std::size_t n = std::min(kWordBits, end - at);
        if (bits(w, at, n) != low_bits(n)) return false;
    }
    return true;
#else
    const auto begin = flags.begin() + static_cast<std::ptrdiff_t>(first);
    return std::find(begin, begin + static_cast<std::ptrdiff_t>(count), false) ==
           begin + static_cast<std::ptrdiff_t>(count);
#endif
}

std::size_t count_clear(const std::vector<bool>& flags) noexcept {
#if defined(__GLIBCXX__)
    const Word* w = words(flags);
    std::size_t clear = 0;
    for (std::size_t at = 0; at < flags.size(); at += kWordBits) {
        const std::size_t n = std::min(kWordBits, flags.size() - at);
        clear += static_cast<std::size_t>(std::popcount(~bits(w, at, n) & low_bits(n)));
    }
    return clear;
#else
    return static_cast<std::size_t>(std::count(flags.begin(), flags.end(), false));
#endif
}

bool same_flags(const std::vector<bool>& a, const std::vector<bool>& b, std::size_t first, std::size_t count) noexcept {
#if defined(__GLIBCXX__)
    const Word *wa = words(a), *wb = words(b);
    for (std::size_t at = first, end = first + count; at < end; at += kWordBits) {
        const std::size_t n = std::min(kWordBits, end - at);
        if (bits(wa, at, n) != bits(wb, at, n)) return false;
    }
    return true;
#else
    const auto begin = a.begin() + static_cast<std::ptrdiff_t>(first);
    return std::equal(begin, begin + static_cast<std::ptrdiff_t>(count),
                      b.begin() + static_cast<std::ptrdiff_t>(first));
#endif
}

}  // namespace cardimage
