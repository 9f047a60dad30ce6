// The table of link drivers and the parsing of connection strings.
#include <array>

#include "emulator/emulator_link.hpp"
#include "fault_link.hpp"
#include "link.hpp"
#include "null_link.hpp"
#include "unix_drivers.hpp"

namespace pellam {

namespace {

constexpr std::array kDrivers{
    Driver{"emulator",
           "emulator[:OPTIONS]   the emulated reader; OPTIONS: cards=FILE[;FILE...],demo[=NAME;...],rw,trace[=keys],"
           "timescale=F,realtime,timing,usbinterval=MS,usbframes=N,out=FILE (see pellam/README.md)",
           &open_emulator_link},
    Driver{"fault",
           "fault:OPTIONS:LINK   LINK with injected faults; OPTIONS: seed=N,drop-write=P,drop-reply=P,"
           "delay-reply=P,corrupt=P,truncate=P,duplicate=P,timescale=F (see pellam/README.md)",
           &open_fault_link},
    Driver{"null", "null                 a link to no reader: every exchange fails", &open_null_link},
    PELLAM_UNIX_DRIVERS};

}  // namespace

std::span<const Driver> drivers() { return kDrivers; }

std::string_view default_connection() { return "emulator:demo"; }

std::unique_ptr<Link> open_link(std::string_view connection, std::string& error) {
    const auto colon = connection.find(':');
    const auto name = connection.substr(0, colon);
    const auto options = colon == std::string_view::npos ? std::string_view{} : connection.substr(colon + 1);
    note_open_started();
    for (const auto& driver : kDrivers) {
        if (driver.name == name) {
            auto link = driver.open(options, error);
            if (!link && error.empty()) error = "the driver could not open the link";
            if (link) note_open_succeeded();
            return link;
        }
    }
    error = "unknown link driver '" + std::string(name) + "'";
    return nullptr;
}

}  // namespace pellam
