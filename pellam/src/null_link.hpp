#pragma once

#include "link.hpp"

namespace pellam {

std::unique_ptr<Link> open_null_link(std::string_view options, std::string& error);

}  // namespace pellam
