#include "folder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace workbench {

namespace {

// Closes a descriptor when it goes.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int release() noexcept { return std::exchange(fd, -1); }
};

[[noreturn]] void fail(std::string_view relative, const std::string& why) {
    throw FolderError(std::string(relative.empty() ? "the folder" : relative) + ": " + why);
}

std::string reason(int error) {
    if (error == ELOOP) return "is a symbolic link, which is not followed";
    if (error == ENOTDIR) return "a part of it is not a folder";
    return std::strerror(error);
}

}  // namespace

Folder::Folder(const std::filesystem::path& root) : fd_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) throw FolderError(root.string() + ": " + std::strerror(errno));
}

Folder::~Folder() { ::close(fd_); }

std::vector<std::string> Folder::parts(std::string_view relative, bool may_be_empty) {
    std::vector<std::string> parts;
    if (relative.size() > 1024) fail("the path", "is too long");
    if (relative.find('\0') != std::string_view::npos) fail("the path", "holds a NUL byte");
    if (!relative.empty() && (relative.front() == '/' || relative.front() == '\\'))
        fail(relative, "only paths inside the folder are taken");
    std::size_t start = 0;
    while (start <= relative.size() && !relative.empty()) {
        const auto end = relative.find('/', start);
        const auto part = relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part == "." || part == "..")
            fail(relative, "only paths inside the folder are taken, without '.', '..' or empty parts");
        if (part.find('\\') != std::string_view::npos) fail(relative, "a backslash is not taken in a path");
        parts.emplace_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (parts.empty() && !may_be_empty) fail(relative, "a file name is needed");
    return parts;
}

int Folder::open_parent(const std::vector<std::string>& parts, std::size_t count) const {
    // A descriptor of its own, not a dup(): a listing reads the folder from its start, and a
    // duplicate would share the offset of the last one.
    Descriptor at(::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.fd < 0) fail("", std::strerror(errno));
    for (std::size_t i = 0; i < count; ++i) {
        Descriptor next(::openat(at.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) fail(parts[i], reason(errno));
        std::swap(at.fd, next.fd);
    }
    return at.release();
}

std::vector<FolderEntry> Folder::list(std::string_view relative) const {
    const auto p = parts(relative, true);
    Descriptor dir(open_parent(p, p.size()));
    DIR* stream = ::fdopendir(dir.fd);
    if (!stream) fail(relative, std::strerror(errno));
    const int fd = dir.release();
    std::vector<FolderEntry> entries;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name.front() == '.') continue;
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) entries.push_back({name, S_ISDIR(st.st_mode)});
    }
    ::closedir(stream);
    std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) {
        return a.directory != b.directory ? a.directory : a.name < b.name;
    });
    return entries;
}

std::string Folder::read(std::string_view relative, std::size_t limit) const {
    const auto p = parts(relative, false);
    Descriptor dir(open_parent(p, p.size() - 1));
    // O_NONBLOCK: a FIFO put in the folder does not hang the server before fstat refuses it.
    Descriptor file(::openat(dir.fd, p.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) fail(relative, reason(errno));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) fail(relative, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fail(relative, "is not a regular file");
    if (static_cast<std::size_t>(st.st_size) > limit)
        fail(relative, "is larger than " + std::to_string(limit) + " bytes");
    std::string content;
    char buffer[65536];
    for (;;) {
        const auto n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(relative, std::strerror(errno));
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > limit) fail(relative, "is larger than " + std::to_string(limit) + " bytes");
    }
    return content;
}

void Folder::write(std::string_view relative, std::string_view bytes) const {
    const auto p = parts(relative, false);
    Descriptor dir(open_parent(p, p.size() - 1));
    const std::string& name = p.back();
    mode_t mode = 0600;
    struct stat st {};
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) fail(relative, "is a folder");
        if (S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    }
    std::random_device random;
    const std::string temporary = "." + name + ".tmp" + std::to_string(random());
    Descriptor file(::openat(dir.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd < 0) fail(relative, std::strerror(errno));
    auto give_up = [&](int error) {
        ::unlinkat(dir.fd, temporary.c_str(), 0);
        fail(relative, std::strerror(error));
    };
    for (std::size_t done = 0; done < bytes.size();) {
        const auto n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) give_up(errno);
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(file.fd, mode) != 0 || ::fsync(file.fd) != 0) give_up(errno);
    if (::renameat(dir.fd, temporary.c_str(), dir.fd, name.c_str()) != 0) give_up(errno);
    ::fsync(dir.fd);
}

}  // namespace workbench
