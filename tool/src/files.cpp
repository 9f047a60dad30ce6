#include "files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace talvex_tool {

namespace {

// The file as messages name it.
struct Named {
    const std::filesystem::path& path;
    const char* what;
    const std::string& shown;
};

[[noreturn]] void refuse(const Named& file, const std::string& why) {
    throw std::runtime_error(std::string("the ") + file.what + " " +
                             (file.shown.empty() ? file.path.string() : file.shown) + " " + why);
}

std::string kind_of_file(const std::filesystem::file_status& status) {
    switch (status.type()) {
        case std::filesystem::file_type::directory:
            return "is a directory";
        case std::filesystem::file_type::fifo:
            return "is a FIFO";
        case std::filesystem::file_type::socket:
            return "is a socket";
        case std::filesystem::file_type::block:
        case std::filesystem::file_type::character:
            return "is a device";
        default:
            return "is something else";
    }
}

}  // namespace

void check_regular_file(const std::filesystem::path& path, std::size_t largest, const char* what,
                        const std::string& shown) {
    const Named file{path, what, shown};
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status))
        refuse(file, "cannot be read: " + (error ? error.message() : "no such file"));
    if (!std::filesystem::is_regular_file(status)) refuse(file, kind_of_file(status) + ", not a regular file");
    const auto size = std::filesystem::file_size(path, error);
    if (!error && size > largest) refuse(file, "is too large (" + std::to_string(size) + " bytes)");
}

std::string read_regular_file(const std::filesystem::path& path, std::size_t largest, const char* what,
                              const std::string& shown) {
    const Named file{path, what, shown};
#ifdef _WIN32
    check_regular_file(path, largest, what, shown);
    std::ifstream in(path, std::ios::binary);
    if (!in) refuse(file, "cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    std::string out = text.str();
    if (out.size() > largest) refuse(file, "is too large");
    return out;
#else
    // Opened without waiting, then looked at: a FIFO swapped in after a check would still hang a
    // blocking open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) refuse(file, std::string("cannot be read: ") + std::strerror(errno));
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) refuse(file, std::string("cannot be read: ") + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) {
        std::error_code ignored;
        refuse(file, kind_of_file(std::filesystem::status(path, ignored)) + ", not a regular file");
    }
    if (static_cast<std::size_t>(info.st_size) > largest)
        refuse(file, "is too large (" + std::to_string(info.st_size) + " bytes)");
    // One byte of room past the size, so that the read that finds the end needs no growth (a
    // grown buffer would leave a copy of the keys behind).
    std::string out(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t have = 0;
    while (true) {
        if (have == out.size()) out.resize(out.size() + 4096);
        const auto got = ::read(fd, out.data() + have, out.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) refuse(file, std::string("cannot be read: ") + std::strerror(errno));
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
        if (have > largest) refuse(file, "is too large");
    }
    out.resize(have);
    return out;
#endif
}

}  // namespace talvex_tool
