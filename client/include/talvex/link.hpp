// The link library that libtalvex loaded, as far as it lets itself be asked. Only the vendor's
// four operations are sure to be there (link_init, link_reset, link_write, link_read); this
// project's libpellam adds the calls below, which are looked up by name at run time so that a
// program built on this library runs on another link library too, with less to say.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talvex::link {

struct LinkLibrary {
    std::string file;     // the file it was loaded from, when the system tells
    std::string version;  // empty when the library does not say
};
LinkLibrary library();

enum class OpenFailure { unknown, bad_connection, unreachable };
// Why the last link_init failed, as far as the link library says.
OpenFailure open_failure();

// The link library's own sentence for its last failure ("cannot open link 'x': ..."); empty
// when it has none to give.
std::string last_error();

// The connection string for the next opening alone, in place of PELLAM_LINK, leaving the
// environment as it is (pellam_set_connection). False when the link library cannot take one,
// or could not keep it.
bool set_connection(std::string_view connection);

// The link library's messages (pellam_set_log): its levels, to stderr. False when the link
// library cannot be told.
enum class LogLevel : std::int32_t { environment = -1, off = 0, error = 1, warning = 2, info = 3, debug = 4 };
bool set_log(LogLevel level);

}  // namespace talvex::link
