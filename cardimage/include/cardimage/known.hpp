// Questions about an image's known flags (Image::known, one a byte of memory) answered a machine
// word at a time: loading, emulating and saving a card ask them of every byte, and a flag at a
// time they cost more than the rest of that work together.
#pragma once

#include <cstddef>
#include <vector>

namespace cardimage {

// Whether every flag in [first, first + count) is set; true for an empty range. The range must
// lie within the flags.
bool all_set(const std::vector<bool>& flags, std::size_t first, std::size_t count) noexcept;
inline bool all_set(const std::vector<bool>& flags) noexcept { return all_set(flags, 0, flags.size()); }
// How many flags are clear.
std::size_t count_clear(const std::vector<bool>& flags) noexcept;
// Whether flags [first, first + count) of a and of b are the same, both ranges within their flags.
bool same_flags(const std::vector<bool>& a, const std::vector<bool>& b, std::size_t first, std::size_t count) noexcept;

}  // namespace cardimage
