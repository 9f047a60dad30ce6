// A capture being written: each frame goes to the file as it comes, so that a session that ends
// badly leaves every frame before the end. The format follows the file's extension.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "capture/air.hpp"
#include "capture/link_frames.hpp"

namespace capture {

enum class Format : std::uint8_t { Pcapng, Pm3Trace };

class CaptureFile {
  public:
    // Air frames: `.pcapng` (LINKTYPE_ISO_14443) or `.trace` (proxmark3). Host-reader frames:
    // `.pcapng` alone. None, and a sentence in error, for another extension or a file that cannot
    // be made; a symbolic link in the file's place is not followed.
    static std::unique_ptr<CaptureFile> open_air(const std::string& path, std::string& error);
    static std::unique_ptr<CaptureFile> open_link(const std::string& path, std::string& error);
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // A frame of the air, its times from the start of the session.
    void air(const AirFrame& frame);
    // A frame of the link, stamped now.
    void link(LinkEvent event, std::span<const std::uint8_t> frame, bool masked);

  private:
    CaptureFile(std::FILE* file, Format format);
    void put(std::span<const std::uint8_t> bytes);

    std::FILE* file_;
    Format format_;
    std::uint64_t epoch_ns_;  // the wall time the session's time 0 stands for
};

// The format an extension names, for files of air frames; none for another.
std::optional<Format> format_of(const std::string& path);

}  // namespace capture
