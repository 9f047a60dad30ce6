// The driver seam of the stand-in link library. One Link is open at a time; link_init opens it
// from the connection string "driver[:options]" and the four operations go to it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace pellam {

class Link {
  public:
    virtual ~Link() = default;

    // link_reset: bring the link back to a usable state (reopen a device, empty queues).
    // Returns 0 on success, -1 when the link cannot be made usable.
    virtual std::int32_t reset() = 0;

    // link_write: deliver all of bytes to the reader within timeout (in milliseconds).
    // Returns 0 only when every byte went out; -1 otherwise.
    virtual std::int32_t write(std::span<const std::uint8_t> bytes, std::uint32_t timeout) = 0;

    // link_read: wait at most timeout milliseconds for one whole reply frame. Stores at most
    // buffer.size() bytes and returns how many, or -1 when no reply arrived in time.
    virtual std::int32_t read(std::span<std::uint8_t> buffer, std::uint32_t timeout) = 0;
};

// Opens a link from the text after "driver:"; on failure returns nullptr and fills error with a
// sentence for the user.
using OpenLink = std::unique_ptr<Link> (*)(std::string_view options, std::string& error);

struct Driver {
    std::string_view name;
    std::string_view usage;  // one line, shown when a connection string is refused
    OpenLink open;
};

// Every driver the stand-in knows, in the order they are listed to the user.
std::span<const Driver> drivers();

// The connection string used when PELLAM_LINK is unset or empty.
std::string_view default_connection();

// Opens the link a connection string names.
std::unique_ptr<Link> open_link(std::string_view connection, std::string& error);

}  // namespace pellam

namespace pellam {

// How the last attempt to open a link failed, for pellam_open_failure. open_link starts each
// attempt as a wrong connection string; a driver that got as far as its device says so.
void note_open_started() noexcept;
void note_device_unreachable() noexcept;
void note_open_succeeded() noexcept;
int open_failure() noexcept;

}  // namespace pellam
