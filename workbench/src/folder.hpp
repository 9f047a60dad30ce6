// The folder the page may read and write card images in (--dir), and nothing outside it. Paths
// come from the page, so each is taken apart here: relative, no "." or "..", no empty part, and
// every part opened with O_NOFOLLOW from the folder's own descriptor, so that a symbolic link,
// wherever it points, is never followed, and a rename under way cannot lead outside.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace workbench {

// A path the page may not use, or a file that cannot be read or written; what() says why and
// names the path as the page gave it.
class FolderError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct FolderEntry {
    std::string name;
    bool directory = false;
};

class Folder {
  public:
    // Opens the folder. Throws FolderError when it is not a folder that can be opened.
    explicit Folder(const std::filesystem::path& root);
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // The folders and regular files of a folder inside ("" for the folder itself), by name;
    // symbolic links and anything else are left out.
    std::vector<FolderEntry> list(std::string_view relative) const;
    // The whole of a regular file of at most `limit` bytes.
    std::string read(std::string_view relative, std::size_t limit) const;
    // Replaces or creates a file: a private temporary beside it takes the bytes and is renamed over
    // it, so a crash leaves the old file or the new one. A symbolic link in its place is replaced
    // by the file, never followed. An existing file keeps its mode.
    void write(std::string_view relative, std::string_view bytes) const;

    // The parts of a path as the page may give it; throws FolderError for anything else.
    static std::vector<std::string> parts(std::string_view relative, bool may_be_empty);

  private:
    // The descriptor of the folder holding the last part, and that part.
    int open_parent(const std::vector<std::string>& parts, std::size_t count) const;
    int fd_;
};

}  // namespace workbench
