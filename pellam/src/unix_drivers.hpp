// The drivers that reach a real reader through the operating system's devices. They are built on
// UNIX only; elsewhere the table has no entries for them.
#pragma once

#include "link.hpp"

namespace pellam {

#if !defined(_WIN32)
std::unique_ptr<Link> open_serial_link(std::string_view options, std::string& error);
std::unique_ptr<Link> open_tcp_link(std::string_view options, std::string& error);

// Entries of the driver table, in the order the user sees them.
#define PELLAM_UNIX_DRIVERS                                                                           \
    Driver{"serial", "serial:DEVICE[:BAUD] a reader on a serial port, 8N1, 115200 baud unless given", \
           &open_serial_link},                                                                        \
        Driver{"tcp", "tcp:HOST:PORT        a reader behind a serial-to-Ethernet server", &open_tcp_link},
#else
#define PELLAM_UNIX_DRIVERS
#endif

}  // namespace pellam
