// What the tool can learn about the link library that libtalvex loaded: the client library's
// talvex::link, under the names the tool has always used.
#pragma once

#include <string>

#include <talvex/link.hpp>

namespace talvex_tool {

using talvex::link::LinkLibrary;
using talvex::link::OpenFailure;

inline LinkLibrary link_library() { return talvex::link::library(); }
// Why the last link_init failed, as far as the link library says.
inline OpenFailure link_open_failure() { return talvex::link::open_failure(); }
// The link library's own sentence for its last failure; empty when it has none to give.
inline std::string link_last_error() { return talvex::link::last_error(); }

}  // namespace talvex_tool
