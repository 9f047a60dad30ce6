// Cards from card images and back.
#pragma once

#include <memory>
#include <stdexcept>

#include "emulator/card.hpp"

namespace cardimage {
struct Image;
}

namespace emulator {

// Throws std::invalid_argument when the image cannot make a card: bytes not known, a memory size
// that does not fit its family, a UID of the wrong length.
std::shared_ptr<Card> make_card(const cardimage::Image& image);

}  // namespace emulator
