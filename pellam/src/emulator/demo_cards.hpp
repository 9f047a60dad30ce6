// The cards the emulated reader holds when nothing else is asked for: a Classic 1K whose sectors
// show real uses, an Ultralight with a URI and a Type 4 card with a text record. Further demo
// cards come into the field by name only (demo=NAME), so that the usual field stays as it is.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/card.hpp"

namespace pellam::emulated {

std::vector<std::shared_ptr<emulator::Card>> demo_cards();

// A demo card by its name: "classic", "ultralight", "type4", "desfire"; none for another name.
std::shared_ptr<emulator::Card> demo_card(std::string_view name);
// The names demo_card() takes, for a refusal: "classic, ultralight, type4 or desfire".
std::string demo_card_names();

}  // namespace pellam::emulated
