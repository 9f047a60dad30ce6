// Tells the program's exchange observer of an exchange, building its description only when one
// is set, so that a program that does not log pays nothing.
#pragma once

#include <cstdint>
#include <string>

#include "talvex/reader.hpp"

namespace talvex::detail {

ExchangeObserver& exchange_observer() noexcept;

template <class Describe>
std::uint8_t told(std::uint8_t status, Describe&& describe) {
    if (const auto observer = exchange_observer()) observer(std::string(describe()), status);
    return status;
}

}  // namespace talvex::detail
