// The reader's end of a serial or TCP link, played by a test: it sees exactly the bytes the link
// library sends and answers with bytes, pauses and disappearances of its own choosing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pellam_test {

using Bytes = std::vector<std::uint8_t>;

class FarEnd {
  public:
    virtual ~FarEnd() = default;
    // What PELLAM_LINK names to reach this end.
    virtual std::string connection() const = 0;
    // The descriptor the reader's bytes travel through (accepting the link's connection first).
    virtual int fd() = 0;
    // The device goes away: unplugged, or the server dropped the connection.
    virtual void vanish() = 0;
    // The device is there again, under the same name.
    virtual void come_back() = 0;
    // The link was opened again: a server takes the new connection in place of the old one.
    virtual void reopened() {}

    void send(const Bytes& bytes);
    // Reads exactly count bytes, waiting at most timeout_ms for them; fewer on time-out.
    Bytes receive(std::size_t count, int timeout_ms = 2000);
    // True when nothing arrives within timeout_ms.
    bool quiet(int timeout_ms);
};

// A pseudo-terminal reached through a symbolic link, which come_back points at a new one.
std::unique_ptr<FarEnd> make_pty_end(const std::filesystem::path& folder, const std::string& baud_suffix = "");
// A TCP server on 127.0.0.1 that takes one connection.
std::unique_ptr<FarEnd> make_tcp_end();

// A reply frame 00 status m data BCC.
Bytes reply_frame(std::uint8_t status, const Bytes& data);

// A folder of its own for one test, removed with everything in it.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace pellam_test
