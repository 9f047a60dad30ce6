// Files the tool reads from a path the user gave: regular files only, of a bounded size.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace talvex_tool {

// The whole file. Throws std::runtime_error naming the file (as "the WHAT SHOWN", SHOWN being the
// path unless the caller names it otherwise) and the reason: missing, not a regular file (a
// directory, FIFO or device is refused before anything is read from it), larger than `largest`,
// or unreadable.
std::string read_regular_file(const std::filesystem::path& path, std::size_t largest, const char* what,
                              const std::string& shown = {});

// The same checks without reading, for files handed on to another reader.
void check_regular_file(const std::filesystem::path& path, std::size_t largest, const char* what,
                        const std::string& shown = {});

}  // namespace talvex_tool
