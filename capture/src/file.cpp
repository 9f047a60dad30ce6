#include "capture/file.hpp"

#include <chrono>

#include "capture/pcapng.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace capture {

namespace {

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Readable by its owner alone, as the data of the cards is; a link in its place is refused
// rather than followed to wherever it points.
std::FILE* create(const std::string& path, std::string& error) {
#ifdef _WIN32
    std::FILE* f = std::fopen(path.c_str(), "wb");
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (fd >= 0 && !f) ::close(fd);
#endif
    if (!f) error = "cannot write the capture " + path;
    return f;
}

}  // namespace

std::optional<Format> format_of(const std::string& path) {
    if (ends_with(path, ".pcapng")) return Format::Pcapng;
    if (ends_with(path, ".trace")) return Format::Pm3Trace;
    return std::nullopt;
}

CaptureFile::CaptureFile(std::FILE* file, Format format) : file_(file), format_(format), epoch_ns_(now_ns()) {}

CaptureFile::~CaptureFile() { std::fclose(file_); }

std::unique_ptr<CaptureFile> CaptureFile::open_air(const std::string& path, std::string& error) {
    const auto format = format_of(path);
    if (!format) {
        error = "a capture of the air is a .pcapng or a .trace file, not " + path;
        return nullptr;
    }
    std::FILE* f = create(path, error);
    if (!f) return nullptr;
    std::unique_ptr<CaptureFile> file(new CaptureFile(f, *format));
    if (*format == Format::Pcapng) file->put(pcapng_header(linktype_iso14443));
    return file;
}

std::unique_ptr<CaptureFile> CaptureFile::open_link(const std::string& path, std::string& error) {
    if (format_of(path) != Format::Pcapng) {
        error = "a capture of the link is a .pcapng file, not " + path;
        return nullptr;
    }
    std::FILE* f = create(path, error);
    if (!f) return nullptr;
    std::unique_ptr<CaptureFile> file(new CaptureFile(f, Format::Pcapng));
    file->put(pcapng_header(linktype_talvex_link));
    return file;
}

void CaptureFile::put(std::span<const std::uint8_t> bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), file_);
    std::fflush(file_);
}

void CaptureFile::air(const AirFrame& frame) {
    if (format_ == Format::Pm3Trace) {
        Bytes record;
        append_pm3_record(record, frame, 0);
        put(record);
        return;
    }
    Packet p;
    p.time_ns = epoch_ns_ + static_cast<std::uint64_t>(frame.start_us * 1000);
    p.data = iso14443_packet(frame);
    if (frame.masked) p.comment = "key bytes masked, CRC left out";
    put(pcapng_packet(p));
}

void CaptureFile::link(LinkEvent event, std::span<const std::uint8_t> frame, bool masked) {
    Packet p;
    p.time_ns = now_ns();
    p.data = link_packet(event, frame, masked);
    if (masked) p.comment = "key bytes and check byte masked";
    put(pcapng_packet(p));
}

}  // namespace capture
