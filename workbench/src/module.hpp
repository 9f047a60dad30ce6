// The HTTP server's module (http_module.h): where the tool finds it and which file it will load.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "workbench/http_module.h"

namespace workbench {

// Where the module of the program at `program` (its own file, links resolved) is: at the same
// place relative to it as they are installed, which the build tree copies. Never from the
// environment or the current folder: what the tool runs is what was installed with it.
std::filesystem::path module_path(const std::filesystem::path& program);

// Why the file `file` describes may not be loaded into a tool owned by `tool_owner`: not a
// regular file, writable by other users, or owned by neither root nor the tool's owner. Nothing
// when it may.
std::optional<std::string> module_refusal(const struct stat& file, uid_t tool_owner);

// The module of this program, loaded on the first call: the file module_path names, checked by
// module_refusal as it is opened and loaded from that open file, so that it cannot be swapped
// between the two. Throws std::runtime_error naming the file and why when it is missing, refused
// or not the module this tool speaks to.
const talvex_http_module& http_module();

}  // namespace workbench
