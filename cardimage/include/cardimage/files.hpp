// Reading and replacing the files that card images live in, as a careful tool does: only regular
// files are read, and never more than a bound; a file is replaced whole or not at all, through
// the user's own symbolic links, keeping its mode; an image, holding keys, is private when it is new; and an
// image that a running emulator writes back is locked for as long as it holds it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cardimage {

// Far above the largest real image (a Type 4 card's NDEF file in .nfc text is under 200 KB), and
// small enough to be read whole at once.
inline constexpr std::size_t max_image_file_size = std::size_t{4} << 20;

// The whole of a regular file of at most `limit` bytes. A FIFO, device, socket or directory is
// refused before anything is read from it (so nothing hangs), a larger file before it is read.
// Throws ImageError naming the file, line 0 and the reason.
std::string read_regular_file(const std::filesystem::path& path, std::size_t limit = max_image_file_size);

// The file a path finally names, through every symbolic link (the path itself when it is none,
// or when what it names does not exist yet).
std::filesystem::path link_target(const std::filesystem::path& path);

class FileLock;

// A file that another process holds the lock of (see FileLock).
class FileBusy : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Replaces the file that path names with bytes: a temporary file beside it, created private, takes
// the bytes, is flushed and renamed over the target, and the folder is flushed, so that a crash
// leaves the old file or the new one. An existing file keeps its mode (and its owner where the
// process may set it); a new one stays readable by its owner alone. The temporary is removed on
// every failure, and temporaries that killed processes left beside the target are removed first.
// Symbolic links are followed one at a time from the folders that hold them, and the rename is
// made in the folder looked at. Refused: a loop of links; a dangling link (its target is not
// created); a link of another user in a sticky folder that everyone may write to, unless it is
// root's or the folder owner's (as the kernel's protected_symlinks). A file-size limit (ulimit -f)
// fails the write as a full disk does, with no signal: the writing thread holds SIGXFSZ back
// meanwhile. A failed flush of the folder fails the save.
// Where `lock` holds the target, the new file is locked before it takes the old one's place, so
// that the lock never lapses, and a file that another program replaced or changed since the lock
// was taken (or since the last replacement through it) is not saved over. Without `lock`, a
// target that another process holds a FileLock on is refused with FileBusy. Throws
// std::runtime_error naming the file and the reason.
void replace_file(const std::filesystem::path& path, std::string_view bytes, FileLock* lock = nullptr);

// Removes the temporaries that replace_file left beside the file that path names when its
// process was killed before it could clean up (a running process's are left alone).
void remove_stale_temporaries(const std::filesystem::path& path);

// An exclusive lock on an image file, for one writer at a time. Advisory: it keeps out the
// programs that ask for it (every emulator that writes images back, and flock(1)).
class FileLock {
  public:
    // Takes the lock on the file that path names, waiting at most `wait` for another holder to let
    // go. Throws ImageError for what read_regular_file refuses, and std::runtime_error naming the
    // file and, where the system tells, the process that holds it when it is not let go in time.
    FileLock(const std::filesystem::path& path, std::chrono::milliseconds wait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

  private:
    friend void replace_file(const std::filesystem::path&, std::string_view, FileLock*);
    struct Handle;
    std::filesystem::path path_;
    std::unique_ptr<Handle> handle_;
};

}  // namespace cardimage
