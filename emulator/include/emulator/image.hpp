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
// that does not fit its family, a UID of the wrong length, or a Classic UID not known (block 0
// never read, and the file names none).
std::shared_ptr<Card> make_card(const cardimage::Image& image);
// The same from an image the caller no longer needs, which the card takes without a copy.
std::shared_ptr<Card> make_card(cardimage::Image&& image);

}  // namespace emulator
