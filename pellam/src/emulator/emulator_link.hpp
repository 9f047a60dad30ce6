#pragma once

#include "../link.hpp"

namespace pellam {

// "emulator:OPTIONS": a link to the emulated reader, in this process.
std::unique_ptr<Link> open_emulator_link(std::string_view options, std::string& error);

}  // namespace pellam
