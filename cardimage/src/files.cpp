#include "cardimage/files.hpp"

#include "cardimage/image.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace cardimage {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void io_failure(const std::string& what, const fs::path& path, int error) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::generic_category().message(error));
}

const char* kind_of(fs::file_type type) {
    switch (type) {
        case fs::file_type::directory:
            return "is a directory, not a regular file";
        case fs::file_type::fifo:
            return "is a FIFO, not a regular file";
        case fs::file_type::socket:
            return "is a socket, not a regular file";
        case fs::file_type::block:
        case fs::file_type::character:
            return "is a device, not a regular file";
        default:
            return "is not a regular file";
    }
}

// Refuses what is not a regular file before it is opened: opening a FIFO waits for a writer, and
// opening some devices does something.
void require_regular(const fs::path& path, const std::string& name) {
    std::error_code error;
    const auto status = fs::status(path, error);
    if (error) throw ImageError(name, 0, "cannot open: " + error.message());
    if (!fs::is_regular_file(status)) throw ImageError(name, 0, kind_of(status.type()));
}

[[noreturn]] void too_large(const std::string& name, std::size_t limit) {
    throw ImageError(name, 0, "larger than " + std::to_string(limit) + " bytes: not a card image");
}

constexpr std::string_view temp_suffix = ".tmp";

// ".NAME." then "PID.N.tmp": the temporaries of one target, told apart by process and attempt.
std::string temp_prefix(const fs::path& target) { return "." + target.filename().string() + "."; }

fs::path parent_of(const fs::path& target) { return target.has_parent_path() ? target.parent_path() : fs::path("."); }

// The process that made a temporary of `prefix`, from its name; 0 when the name is not one.
unsigned long temp_owner(const std::string& name, const std::string& prefix) {
    if (name.size() <= prefix.size() + temp_suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - temp_suffix.size(), temp_suffix.size(), temp_suffix) != 0)
        return 0;
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - temp_suffix.size());
    const auto dot = middle.find('.');
    if (dot == 0 || dot == std::string::npos || dot + 1 == middle.size()) return 0;
    for (std::size_t i = 0; i < middle.size(); ++i)
        if (i != dot && (middle[i] < '0' || middle[i] > '9')) return 0;
    if (dot > 9) return 0;
    return std::stoul(middle.substr(0, dot));
}

#ifdef _WIN32

unsigned long this_process() { return GetCurrentProcessId(); }

bool process_gone(unsigned long pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;
    const bool exited = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return exited;
}

#else

unsigned long this_process() { return static_cast<unsigned long>(::getpid()); }

bool process_gone(unsigned long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

#endif

}  // namespace

fs::path link_target(const fs::path& path) {
    fs::path at = path;
    // As many links as the system itself follows; a loop is left for the open to refuse.
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(at, error)) || error) return at;
        const fs::path next = fs::read_symlink(at, error);
        if (error) return at;
        at = next.is_absolute() ? next : parent_of(at) / next;
    }
    return at;
}

#ifdef _WIN32

std::string read_regular_file(const fs::path& path, std::size_t limit) {
    const std::string name = path.string();
    require_regular(path, name);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ImageError(name, 0, std::string("cannot open: ") + std::strerror(errno));
    std::string text;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (text.size() > limit) too_large(name, limit);
    }
    if (in.bad()) throw ImageError(name, 0, "read failed");
    return text;
}

void remove_stale_temporaries(const fs::path& path) {
    const fs::path target = link_target(path);
    const std::string prefix = temp_prefix(target);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(parent_of(target), error)) {
        const unsigned long owner = temp_owner(entry.path().filename().string(), prefix);
        if (owner != 0 && owner != this_process() && process_gone(owner)) fs::remove(entry.path(), error);
    }
}

struct FileLock::Handle {
    HANDLE file = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
};

// Windows cannot rename a file over one that is held open, so the lock is a file of its own
// beside the image, opened for this process alone and gone when it is closed.
FileLock::FileLock(const fs::path& path, std::chrono::milliseconds wait) : path_(link_target(path)) {
    fs::path lock_path = path_;
    lock_path += L".lock";
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        HANDLE file = CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            handle_ = std::make_unique<Handle>();
            handle_->file = file;
            return;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) io_failure("cannot lock", path_, EACCES);
        if (std::chrono::steady_clock::now() >= deadline)
            throw FileBusy(path_.string() + " is locked by another process (an emulator that writes it back)");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

FileLock::~FileLock() = default;

void replace_file(const fs::path& path, std::string_view bytes, FileLock* lock) {
    const fs::path target = link_target(path);
    // A writer without the lock takes it for the while, so that an emulator's session keeps it out.
    std::error_code missing;
    std::optional<FileLock> guard;
    if (!lock && fs::exists(target, missing)) guard.emplace(target, std::chrono::milliseconds(0));
    remove_stale_temporaries(target);
    fs::path temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; file == INVALID_HANDLE_VALUE; ++attempt) {
        temp = parent_of(target) / (temp_prefix(target) + std::to_string(this_process()) + "." +
                                    std::to_string(attempt) + std::string(temp_suffix));
        file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && (GetLastError() != ERROR_FILE_EXISTS || attempt > 1000))
            io_failure("cannot create", temp, EACCES);
    }
    DWORD written = 0;
    const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size() && FlushFileBuffers(file);
    CloseHandle(file);
    if (!ok || !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(temp.c_str());
        io_failure("cannot write", target, EIO);
    }
}

#else

namespace {

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        reset(other.release());
        return *this;
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

int open_regular(const fs::path& path, const std::string& name) {
    require_regular(path, name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw ImageError(name, 0, std::string("cannot open: ") + std::strerror(errno));
    struct stat info {};
    // The check above looked at a name; this one at what was opened, in case the two differ.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw ImageError(name, 0, "is not a regular file");
    }
    return fd;
}

// Gives a new file the owner and group of the one it replaces, as far as the process may; true
// when it could give both.
bool keep_owner(int fd, const struct stat& old) {
    if (::fchown(fd, old.st_uid, old.st_gid) == 0) return true;
    const int group_only = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    static_cast<void>(group_only);  // a group the process is not in leaves the file in its own
    return false;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The process holding a flock() on the file, from /proc/locks where the system has one.
std::string lock_holder(const struct stat& file) {
    std::ifstream locks("/proc/locks");
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", ::major(file.st_dev), ::minor(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    for (std::string line; std::getline(locks, line);) {
        // "1: FLOCK  ADVISORY  WRITE 4242 08:02:1234 0 EOF"; waiters are marked "->".
        std::istringstream fields(line);
        std::string number, type, advisory, access, pid, where;
        fields >> number >> type >> advisory >> access >> pid >> where;
        if (type == "FLOCK" && access == "WRITE" && where == wanted) return pid;
    }
    return {};
}

// `wait`: how long the caller waited, when it did.
[[noreturn]] void refuse_busy(const fs::path& path, const struct stat& file,
                              std::optional<std::chrono::milliseconds> wait) {
    const std::string holder = lock_holder(file);
    throw FileBusy(path.string() + " is locked by " + (holder.empty() ? "another process" : "process " + holder) +
                   " (an emulator that writes it back, or a program that edits it)" +
                   (wait ? "; gave up after " + std::to_string(wait->count()) + " ms" : std::string()));
}

// Removes, from the folder `dir`, the temporaries of `name` that killed processes left.
void remove_stale_temporaries_in(int dir, const std::string& name) {
    const std::string prefix = temp_prefix(name);
    const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!listing) {
        if (listed >= 0) ::close(listed);
        return;
    }
    while (const struct dirent* entry = ::readdir(listing)) {
        const unsigned long owner = temp_owner(entry->d_name, prefix);
        if (owner != 0 && owner != this_process() && process_gone(owner)) ::unlinkat(dir, entry->d_name, 0);
    }
    ::closedir(listing);
}

}  // namespace

std::string read_regular_file(const fs::path& path, std::size_t limit) {
    const std::string name = path.string();
    const Descriptor fd(open_regular(path, name));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw ImageError(name, 0, std::string("cannot read: ") + std::strerror(errno));
    if (static_cast<std::uintmax_t>(info.st_size) > limit) too_large(name, limit);
    // One byte beyond the size, to see the end (or a file that grew) without growing the buffer,
    // which is not cleared first: the reads fill it.
    std::size_t capacity = static_cast<std::size_t>(info.st_size) + 1;
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    std::size_t have = 0;
    while (true) {
        if (have == capacity) {
            if (have > limit) too_large(name, limit);
            capacity = std::min(capacity * 2 + 4096, limit + 1);
            auto larger = std::make_unique_for_overwrite<char[]>(capacity);
            std::memcpy(larger.get(), buffer.get(), have);
            buffer = std::move(larger);
        }
        const ssize_t n = ::read(fd.get(), buffer.get() + have, capacity - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ImageError(name, 0, std::string("cannot read: ") + std::strerror(errno));
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > limit) too_large(name, limit);
    return std::string(buffer.get(), have);
}

namespace {

// A name in a folder held open: where a path finally leads, found one link at a time from the
// folders' descriptors, so that the file checked is the file replaced, and the name renamed over
// is the one looked at, never a path resolved again.
struct Place {
    Descriptor dir;
    std::string name;
    fs::path shown;  // the final name as a path, for messages
    bool exists = false;
    struct stat info {};
};

[[noreturn]] void refuse_to_replace(const fs::path& path, const std::string& why) {
    throw std::runtime_error("cannot replace " + path.string() + ": " + why);
}

// What the kernel's protected_symlinks does: in a sticky folder that everyone may write to (/tmp),
// a link is followed only when it is this user's, the folder owner's or root's; anyone else's may
// have been planted there to turn a write towards a file of the victim's.
void refuse_planted_link(int dir, const struct stat& link, const fs::path& at) {
    struct stat folder {};
    if (::fstat(dir, &folder) != 0) io_failure("cannot look at the folder of", at, errno);
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    if (!shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid || link.st_uid == 0) return;
    refuse_to_replace(at, "a symbolic link of another user in a folder shared by everyone; not following it");
}

int open_folder(int at, const fs::path& folder, const fs::path& shown) {
    const int fd = ::openat(at, folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) io_failure("cannot open the folder of", shown, errno);
    return fd;
}

// As many links as the system itself follows before it calls a path a loop.
constexpr int max_link_hops = 40;

Place find_place(const fs::path& path) {
    Place place;
    place.shown = path;
    place.dir.reset(open_folder(AT_FDCWD, path.parent_path(), path));
    place.name = path.filename().string();
    for (int hop = 0;; ++hop) {
        if (place.name.empty() || place.name == "." || place.name == "..")
            refuse_to_replace(place.shown, "not the name of a file");
        if (::fstatat(place.dir.get(), place.name.c_str(), &place.info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) io_failure("cannot replace", place.shown, errno);
            // Whoever made a dangling link chose where a new file would go: it is not ours to create.
            if (hop > 0)
                refuse_to_replace(
                    path, "a symbolic link to " + place.shown.string() + ", which does not exist; not creating it");
            return place;
        }
        if (!S_ISLNK(place.info.st_mode)) {
            place.exists = true;
            return place;
        }
        if (hop == max_link_hops) io_failure("cannot replace", path, ELOOP);
        refuse_planted_link(place.dir.get(), place.info, place.shown);
        std::string next(4096, '\0');
        const ssize_t length = ::readlinkat(place.dir.get(), place.name.c_str(), next.data(), next.size());
        if (length < 0 || static_cast<std::size_t>(length) == next.size())
            io_failure("cannot follow the link", place.shown, length < 0 ? errno : ENAMETOOLONG);
        next.resize(static_cast<std::size_t>(length));
        const fs::path target(next);
        place.shown = target.is_absolute() ? target : parent_of(place.shown) / target;
        // A relative link is read from the folder that holds it, not from a path named again.
        place.dir.reset(
            open_folder(target.is_absolute() ? AT_FDCWD : place.dir.get(), target.parent_path(), place.shown));
        place.name = target.filename().string();
    }
}

const char* kind_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return kind_of(fs::file_type::directory);
    if (S_ISFIFO(mode)) return kind_of(fs::file_type::fifo);
    if (S_ISSOCK(mode)) return kind_of(fs::file_type::socket);
    if (S_ISCHR(mode) || S_ISBLK(mode)) return kind_of(fs::file_type::character);
    return kind_of(fs::file_type::unknown);
}

// The existing file at a place, opened as it is (never through a link put there since).
int open_existing(const Place& place) {
    const std::string name = place.shown.string();
    if (!place.exists) throw ImageError(name, 0, std::string("cannot open: ") + std::strerror(ENOENT));
    if (!S_ISREG(place.info.st_mode)) throw ImageError(name, 0, kind_of_mode(place.info.st_mode));
    const int fd =
        ::openat(place.dir.get(), place.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw ImageError(name, 0, std::string("cannot open: ") + std::strerror(errno));
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        throw ImageError(name, 0, "is not a regular file");
    }
    return fd;
}

bool still_named(const Place& place, int fd) {
    struct stat now {
    }, held{};
    return ::fstatat(place.dir.get(), place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
           same_file(now, held);
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Holds SIGXFSZ back from this thread while it writes: a file-size limit (ulimit -f) then fails
// the write with EFBIG, as any full disk does, where the signal would kill the whole host process
// of the library. The signal such a write raised is taken back before the mask is restored;
// whatever else the process does with the signal is left as it was.
class FileSizeSignalHeld {
  public:
    FileSizeSignalHeld() {
        ::sigemptyset(&signal_);
        ::sigaddset(&signal_, SIGXFSZ);
        ::pthread_sigmask(SIG_BLOCK, &signal_, &before_);
    }
    ~FileSizeSignalHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
    FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;

    // After a write failed with EFBIG.
    void take_back() {
        if (::sigismember(&before_, SIGXFSZ)) return;  // the caller holds it back itself, for its own reasons
        sigset_t pending;
        if (::sigpending(&pending) != 0 || !::sigismember(&pending, SIGXFSZ)) return;
        const struct timespec now {};
        while (::sigtimedwait(&signal_, nullptr, &now) < 0 && errno == EINTR) {
        }
    }

  private:
    sigset_t signal_;
    sigset_t before_;
};

// A lock on the file at `place` for a writer that holds none: an emulator that writes the image
// back holds it, and its session is not to be overwritten. Empty when there is no file yet.
Descriptor lock_for_replacing(Place& place, const fs::path& path) {
    for (int attempt = 0;; ++attempt) {
        if (!place.exists || !S_ISREG(place.info.st_mode)) return Descriptor();
        Descriptor fd(
            ::openat(place.dir.get(), place.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        // A file this user may replace but not read cannot be an image an emulator of theirs holds.
        if (fd.get() < 0 && errno == EACCES) return Descriptor();
        if (fd.get() < 0) io_failure("cannot open", place.shown, errno);
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) refuse_busy(place.shown, place.info, std::nullopt);
            io_failure("cannot lock", place.shown, errno);
        }
        if (still_named(place, fd.get())) return fd;
        // Replaced between the look and the lock: look again.
        if (attempt == 10) refuse_to_replace(place.shown, "another program keeps replacing it");
        place = find_place(path);
    }
}

}  // namespace

void remove_stale_temporaries(const fs::path& path) {
    try {
        const Place place = find_place(path);
        remove_stale_temporaries_in(place.dir.get(), place.name);
    } catch (const std::exception&) {
        // A path that cannot be followed leaves nothing of ours to clean up.
    }
}

struct FileLock::Handle {
    Descriptor fd;
    struct stat seen {};  // the file as this holder last read or wrote it
};

FileLock::FileLock(const fs::path& path, std::chrono::milliseconds wait) : handle_(std::make_unique<Handle>()) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        const Place place = find_place(path);
        path_ = place.shown;
        // What cannot be an image is refused as load() refuses it.
        Descriptor fd(open_existing(place));
        struct stat opened {};
        ::fstat(fd.get(), &opened);
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            // The holder may have replaced the file while this one waited on the old one.
            if (still_named(place, fd.get())) {
                ::fstat(fd.get(), &handle_->seen);
                handle_->fd.reset(fd.release());
                return;
            }
            continue;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) io_failure("cannot lock", path_, errno);
        if (std::chrono::steady_clock::now() >= deadline) refuse_busy(path_, opened, wait);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

FileLock::~FileLock() = default;

void replace_file(const fs::path& path, std::string_view bytes, FileLock* lock) {
    Place place = find_place(path);
    const fs::path& target = place.shown;
    if (place.exists && !S_ISREG(place.info.st_mode)) refuse_to_replace(target, "not a regular file");
    if (lock) {
        // The session read the file it holds; what another program put in its place, or wrote into
        // it without asking for the lock, is not to be overwritten with what the session knows.
        struct stat held {};
        const FileLock::Handle& handle = *lock->handle_;
        if (!place.exists || ::fstat(handle.fd.get(), &held) != 0 || !same_file(place.info, held))
            refuse_to_replace(target,
                              "another program replaced the file since this session read it; not saving over it");
        if (!same_time(held.st_mtim, handle.seen.st_mtim) || !same_time(held.st_ctim, handle.seen.st_ctim) ||
            held.st_size != handle.seen.st_size)
            refuse_to_replace(target,
                              "another program changed the file since this session read it; not saving over it");
    }
    const Descriptor guard = lock ? Descriptor() : lock_for_replacing(place, path);
    remove_stale_temporaries_in(place.dir.get(), place.name);

    std::string temp;
    Descriptor fd;
    for (unsigned attempt = 0; fd.get() < 0; ++attempt) {
        temp = temp_prefix(place.name) + std::to_string(this_process()) + "." + std::to_string(attempt) +
               std::string(temp_suffix);
        // Private from the first byte: the image holds the card's keys.
        fd.reset(::openat(place.dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0 && (errno != EEXIST || attempt > 1000))
            io_failure("cannot create", parent_of(target) / temp, errno);
    }
    const auto abandon = [&](const char* what) {
        const int error = errno;
        fd.reset();
        ::unlinkat(place.dir.get(), temp.c_str(), 0);
        io_failure(what, target, error);
    };
    if (place.exists) {
        // The owner first: a change of owner clears the set-user and set-group bits the mode restores.
        // Where the process may not give the file away it stays its own, without set-id bits.
        const bool owner_kept = keep_owner(fd.get(), place.info);
        if (::fchmod(fd.get(), place.info.st_mode & (owner_kept ? 07777 : 0777)) != 0)
            abandon("cannot keep the mode of");
    }
    {
        FileSizeSignalHeld held_back;
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                if (errno == EFBIG) held_back.take_back();
                abandon("cannot write");
            }
            done += static_cast<std::size_t>(n);
        }
    }
    if (::fsync(fd.get()) != 0) abandon("cannot flush");
    // The new file is locked before it takes the old one's place, so the lock never lapses.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) abandon("cannot lock");
    // Renamed in the folder looked at: a link put at the name since is replaced, never followed.
    if (::renameat(place.dir.get(), temp.c_str(), place.dir.get(), place.name.c_str()) != 0) abandon("cannot replace");
    if (lock) {
        ::fstat(fd.get(), &lock->handle_->seen);
        lock->handle_->fd.reset(fd.release());
    } else if (::close(fd.release()) != 0) {
        io_failure("cannot write", target, errno);
    }
    // The rename itself reaches the disk only with the folder; a save whose rename may be lost is
    // not a save. A file system that cannot flush a folder at all says EINVAL, and keeps nothing
    // to flush.
    if (::fsync(place.dir.get()) != 0 && errno != EINVAL) io_failure("cannot flush the folder of", target, errno);
}

#endif

}  // namespace cardimage
