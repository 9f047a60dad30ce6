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

bool Image::is_classic() const noexcept {
    return family == Family::ClassicMini || family == Family::Classic1K || family == Family::Classic4K;
}

std::size_t Image::unit_size() const noexcept { return detail::is_page_family(family) ? 4 : 16; }

std::size_t Image::unit_count() const noexcept { return memory.size() / unit_size(); }

std::size_t memory_size(Family family) noexcept {
    switch (family) {
    case Family::ClassicMini: return 320;
    case Family::Classic1K: return 1024;
    case Family::Classic4K: return 4096;
    case Family::Ultralight: return 64;
    case Family::Ntag213: return 180;
    case Family::Ntag215: return 540;
    case Family::Shc1102: return 64;
    // Room for the NDEF file the emulated Type 4 Tag serves: its length field plus the message.
    case Family::Iso14443_4: return 2048;
    }
    return 0;
}

std::uint16_t default_atqa(Family family) noexcept {
    switch (family) {
    case Family::ClassicMini:
    case Family::Classic1K:
    case Family::Shc1102: return 0x0004;
    case Family::Classic4K: return 0x0002;
    case Family::Ultralight:
    case Family::Ntag213:
    case Family::Ntag215: return 0x0044;
    case Family::Iso14443_4: return 0x0344;
    }
    return 0;
}

std::uint8_t default_sak(Family family) noexcept {
    switch (family) {
    case Family::ClassicMini: return 0x09;
    case Family::Classic1K: return 0x08;
    case Family::Classic4K: return 0x18;
    case Family::Ultralight:
    case Family::Ntag213:
    case Family::Ntag215:
    case Family::Shc1102: return 0x00;
    case Family::Iso14443_4: return 0x20;
    }
    return 0;
}

const char* family_name(Family family) noexcept {
    switch (family) {
    case Family::ClassicMini: return "Classic Mini";
    case Family::Classic1K: return "Classic 1K";
    case Family::Classic4K: return "Classic 4K";
    case Family::Ultralight: return "Ultralight";
    case Family::Ntag213: return "NTAG213";
    case Family::Ntag215: return "NTAG215";
    case Family::Shc1102: return "SHC1102";
    case Family::Iso14443_4: return "ISO 14443-4";
    }
    return "unknown";
}

std::vector<std::uint8_t> default_ats(Family family) {
    if (family != Family::Iso14443_4) return {};
    return {0x05, 0x78, 0x80, 0x70, 0x02};
}

std::size_t sector_count(Family family) noexcept {
    switch (family) {
    case Family::ClassicMini: return 5;
    case Family::Classic1K: return 16;
    case Family::Classic4K: return 40;
    default: return 0;
    }
}

// The 4K keeps the 1K layout for its first 32 sectors, then adds 8 sectors of 16 blocks.
std::size_t first_block_of_sector(std::size_t sector) noexcept {
    return sector < 32 ? sector * 4 : 128 + (sector - 32) * 16;
}

std::size_t blocks_in_sector(std::size_t sector) noexcept { return sector < 32 ? 4 : 16; }

std::size_t trailer_of_sector(std::size_t sector) noexcept {
    return first_block_of_sector(sector) + blocks_in_sector(sector) - 1;
}

std::optional<Format> format_for(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".mfd" || ext == ".bin" || ext == ".dump") return Format::Raw;
    if (ext == ".eml") return Format::Eml;
    if (ext == ".json") return Format::ProxmarkJson;
    if (ext == ".nfc") return Format::FlipperNfc;
    return std::nullopt;
}

Image from_text(const std::string& text, Format format, const std::string& file_name,
                std::optional<Family> hint) {
    const detail::Source source{file_name};
    switch (format) {
    case Format::Raw: return detail::read_raw(text, source, hint);
    case Format::Eml: return detail::read_eml(text, source, hint);
    case Format::ProxmarkJson: return detail::read_proxmark_json(text, source, hint);
    case Format::FlipperNfc: return detail::read_flipper_nfc(text, source, hint);
    }
    source.fail(0, "unknown format");
}

Image load(const std::filesystem::path& path, std::optional<Family> hint) {
    const std::string name = path.string();
    const auto format = format_for(path);
    if (!format) {
        throw ImageError(name, 0, "unknown image format (expected .mfd, .bin, .dump, .eml, .json or .nfc)");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ImageError(name, 0, std::string("cannot open: ") + std::strerror(errno));
    std::string text;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) throw ImageError(name, 0, "read failed");
    return from_text(text, *format, name, hint);
}

std::string to_text(const Image& image, Format format) {
    detail::check_writable(image);
    switch (format) {
    case Format::Raw: return detail::write_raw(image);
    case Format::Eml: return detail::write_eml(image);
    case Format::ProxmarkJson: return detail::write_proxmark_json(image);
    case Format::FlipperNfc: return detail::write_flipper_nfc(image);
    }
    throw std::invalid_argument("unknown format");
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

void save(const Image& image, const std::filesystem::path& path, Format format) {
    replace_file(path, to_text(image, format));
}

}  // namespace cardimage
