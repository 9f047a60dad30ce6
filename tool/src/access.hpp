// The terminal's words for Classic access conditions; what each key may do is the card rules'.
#pragma once

#include <string>

#include <cardrules/access.hpp>

namespace talvex_tool {

// One line for the terminal view: "read AB, write B, increment -, decrement AB".
std::string describe_data(cardrules::access::Condition condition);
std::string describe_trailer(cardrules::access::Condition condition);

}  // namespace talvex_tool
