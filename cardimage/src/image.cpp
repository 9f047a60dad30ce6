#include "cardimage/image.hpp"

#include "internal.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace cardimage {

ImageError::ImageError(std::string file, std::size_t line, std::string reason)
    : std::runtime_error(file + ":" + std::to_string(line) + ": " + reason),
      file_(std::move(file)),
      line_(line),
      reason_(std::move(reason)) {}

namespace detail {

std::string read_whole_file(const std::filesystem::path& path) {
    const std::string name = path.string();
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ImageError(name, 0, std::string("cannot open: ") + std::strerror(errno));
    std::string text;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) throw ImageError(name, 0, "read failed");
    return text;
}

}  // namespace detail

Image load(const std::filesystem::path& path, std::optional<Family> hint) {
    return detail::read_file_bytes(detail::read_whole_file(path), path, path.string(), hint);
}

Image load(const std::filesystem::path& path, Format format, std::optional<Family> hint) {
    return from_text(detail::read_whole_file(path), format, path.string(), hint);
}

std::optional<Format> format_of_file(const std::filesystem::path& path) {
    const auto by_name = format_for(path);
    if (by_name && *by_name != Format::Raw) return by_name;
    try {
        return detail::format_of_content(path, detail::read_whole_file(path));
    } catch (const ImageError&) {
        return by_name;  // a file that cannot be read is load()'s to report
    }
}

namespace {

[[noreturn]] void io_failure(const std::string& what, const std::filesystem::path& path, int error) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::generic_category().message(error));
}

#ifdef _WIN32

void replace_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::path temp = path;
    temp += L".tmp";
    for (unsigned attempt = 0; std::filesystem::exists(temp); ++attempt) {
        temp = path;
        temp += L"." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(attempt) + L".tmp";
    }
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) io_failure("cannot create", temp, EACCES);
    DWORD written = 0;
    const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size() && FlushFileBuffers(file);
    CloseHandle(file);
    if (!ok || !MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(temp.c_str());
        io_failure("cannot write", path, EIO);
    }
}

#else

// The temporary lives beside the target so that rename() stays within one file system and is
// atomic; it is opened O_EXCL so that two writers never share one.
void replace_file(const std::filesystem::path& path, const std::string& bytes) {
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::filesystem::path temp;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0; ++attempt) {
        temp = dir / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                      std::to_string(attempt) + ".tmp");
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt > 1000)) io_failure("cannot create", temp, errno);
    }
    const auto abandon = [&](const char* what) {
        const int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        io_failure(what, path, error);
    };
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0) abandon("cannot write");
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            abandon("cannot write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) abandon("cannot flush");
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        io_failure("cannot write", path, error);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        io_failure("cannot replace", path, error);
    }
    // The rename itself reaches the disk only with the directory.
    const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
}

#endif

}  // namespace

void save(const Image& image, const std::filesystem::path& path, Format format, const WriteOptions& options) {
    replace_file(path, to_text(image, format, options));
}

}  // namespace cardimage
