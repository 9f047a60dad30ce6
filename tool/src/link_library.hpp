// What the tool can learn about the link library that libtalvex loaded. Only the vendor's four
// operations are sure to be there: everything else is asked for by name and may be missing.
#pragma once

#include <optional>
#include <string>

namespace talvex_tool {

struct LinkLibrary {
    std::string file;     // the file it was loaded from, when the system tells
    std::string version;  // empty when the library does not say
};
LinkLibrary link_library();

enum class OpenFailure { unknown, bad_connection, unreachable };
// Why the last link_init failed, as far as the link library says.
OpenFailure link_open_failure();
// The link library's own sentence for its last failure; empty when it has none to give.
std::string link_last_error();

}  // namespace talvex_tool
