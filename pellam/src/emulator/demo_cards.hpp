// The cards the emulated reader holds when nothing else is asked for: a Classic 1K whose sectors
// show real uses, an Ultralight with a URI and a Type 4 card with a text record.
#pragma once

#include <memory>
#include <vector>

#include "emulator/card.hpp"

namespace pellam::emulated {

std::vector<std::shared_ptr<emulator::Card>> demo_cards();

}  // namespace pellam::emulated
