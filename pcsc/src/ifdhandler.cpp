// The pcsc-lite IFD handler (driver interface 3.0): the reader as one PC/SC reader with one slot.
// pcscd loads this library for a reader.conf entry whose DEVICENAME is the link connection string.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pellam.h"
#include "slot.hpp"

#pragma GCC visibility push(default)
extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}
#pragma GCC visibility pop

namespace {

using talvex_pcsc::Bytes;
using talvex_pcsc::Outcome;

// The link library holds a single link, so the handler drives a single reader: the first
// channel opened owns it until it is closed.
struct Handler {
    std::mutex mutex;
    std::optional<DWORD> reader;   // the reader part of the Lun that owns the link
    std::uint32_t channel_id = 0;  // SCARD_ATTR_CHANNEL_ID of the link that was opened
    std::optional<talvex::Reader> link;
    std::optional<talvex_pcsc::Slot> slot;  // on `link`, while a channel is open
};

Handler& handler() {
    static Handler h;
    return h;
}

DWORD reader_of(DWORD lun) { return lun >> 16; }

// 0xDDDDCCCC: the channel type in the high word (0x0001 serial; 0x00Fy vendor-defined, here any
// other link: network, emulated or the link library's default), the channel number in the low.
std::uint32_t channel_id_of(const char* connection) {
    constexpr std::uint32_t serial = 0x0001, vendor_defined = 0x00F0;
    const std::string_view c = connection ? connection : "";
    return (c.substr(0, c.find(':')) == "serial" ? serial : vendor_defined) << 16;
}

// The driver's version as SCARD_ATTR_VENDOR_IFD_VERSION has it: 0xMMmmbbbb.
constexpr std::uint32_t ifd_version = std::uint32_t{TALVEX_VERSION_MAJOR} << 24 |
                                      std::uint32_t{TALVEX_VERSION_MINOR} << 16 | std::uint32_t{TALVEX_VERSION_PATCH};

bool owns(const Handler& h, DWORD lun) { return h.reader && *h.reader == reader_of(lun); }

// The connection string goes to the link library for this one opening; pcscd's environment
// (and PELLAM_LINK in it) is left as it is.
RESPONSECODE open_channel(DWORD lun, const char* connection) {
    auto& h = handler();
    std::lock_guard lock(h.mutex);
    if (h.reader) return IFD_COMMUNICATION_ERROR;
    if (pellam_set_connection(connection) != 0) return IFD_COMMUNICATION_ERROR;
    try {
        h.link.emplace();
    } catch (const talvex::Error&) {
        return IFD_COMMUNICATION_ERROR;
    }
    h.slot.emplace(*h.link);
    h.reader = reader_of(lun);
    h.channel_id = channel_id_of(connection);
    return IFD_SUCCESS;
}

RESPONSECODE response_of(Outcome o) {
    switch (o) {
        case Outcome::Ok:
            return IFD_SUCCESS;
        case Outcome::NoCard:
            return IFD_ICC_NOT_PRESENT;
        case Outcome::LinkFailed:
            break;
    }
    return IFD_COMMUNICATION_ERROR;
}

RESPONSECODE put_value(PDWORD length, PUCHAR value, const void* bytes, DWORD count) {
    if (!length || !value) return IFD_ERROR_TAG;
    if (*length < count) return IFD_ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(value, bytes, count);
    *length = count;
    return IFD_SUCCESS;
}

RESPONSECODE put_byte(PDWORD length, PUCHAR value, UCHAR byte) { return put_value(length, value, &byte, 1); }

// PC/SC's DWORD attributes are 32 bits, in the host's byte order, whatever size pcsc-lite's own
// DWORD type has on this machine.
RESPONSECODE put_dword(PDWORD length, PUCHAR value, std::uint32_t dword) {
    return put_value(length, value, &dword, sizeof dword);
}

RESPONSECODE put_text(PDWORD length, PUCHAR value, const std::string& text) {
    return put_value(length, value, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

}  // namespace

extern "C" {

// reader.conf splits an unquoted value at commas, so a connection string with options is written
// in double quotes there; pcscd hands the quotes over with it.
RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    if (!DeviceName) return open_channel(Lun, nullptr);
    std::string connection(DeviceName);
    if (connection.size() >= 2 && connection.front() == '"' && connection.back() == '"')
        connection = connection.substr(1, connection.size() - 2);
    return open_channel(Lun, connection.c_str());
}

// Without a DEVICENAME the link library opens its own default link.
RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD) { return open_channel(Lun, nullptr); }

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    auto& h = handler();
    std::lock_guard lock(h.mutex);
    if (!owns(h, Lun)) return IFD_COMMUNICATION_ERROR;
    h.slot->power_down();
    try {
        h.link->close_field();
    } catch (const talvex::Error&) {
        // A reader that has gone cannot switch its field off, and need not.
    }
    h.slot.reset();
    h.link.reset();
    h.reader.reset();
    return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    auto& h = handler();
    std::lock_guard lock(h.mutex);
    if (!owns(h, Lun)) return IFD_COMMUNICATION_ERROR;
    switch (Tag) {
        case TAG_IFD_ATR:
        case SCARD_ATTR_ATR_STRING: {
            const Bytes& atr = h.slot->atr();
            return put_value(Length, Value, atr.data(), static_cast<DWORD>(atr.size()));
        }
        // 2 is "present"; 1 would say present but not swallowed, for readers that swallow cards.
        case SCARD_ATTR_ICC_PRESENCE:
            return put_byte(Length, Value, h.slot->card() ? 2 : 0);
        case SCARD_ATTR_ICC_INTERFACE_STATUS:
            return put_byte(Length, Value, h.slot->powered() ? 1 : 0);
        case TAG_IFD_SLOTS_NUMBER:
            return put_byte(Length, Value, 1);
        case TAG_IFD_SIMULTANEOUS_ACCESS:
            return put_byte(Length, Value, 1);
        case TAG_IFD_THREAD_SAFE:
            return put_byte(Length, Value, 0);
        case TAG_IFD_SLOT_THREAD_SAFE:
            return put_byte(Length, Value, 0);
        case SCARD_ATTR_VENDOR_NAME: {
            static constexpr char vendor[] = "TALVEX";
            return put_value(Length, Value, vendor, sizeof vendor);
        }
        case SCARD_ATTR_VENDOR_IFD_VERSION:
            return put_dword(Length, Value, ifd_version);
        // The reader has no serial number command; its identity text is what it tells of itself,
        // and carries the serial number on a reader that has one.
        case SCARD_ATTR_VENDOR_IFD_SERIAL_NO: {
            std::string identity;
            try {
                identity = h.link->identity();
            } catch (const talvex::Error&) {
                return IFD_COMMUNICATION_ERROR;
            }
            return put_text(Length, Value, identity);
        }
        case SCARD_ATTR_MAXINPUT:
            return put_dword(Length, Value, static_cast<std::uint32_t>(talvex_pcsc::Slot::max_apdu));
        case SCARD_ATTR_CHANNEL_ID:
            return put_dword(Length, Value, h.channel_id);
        default:
            return IFD_ERROR_TAG;
    }
}

RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD, DWORD, PUCHAR) {
    auto& h = handler();
    std::lock_guard lock(h.mutex);
    return owns(h, Lun) ? IFD_NOT_SUPPORTED : IFD_COMMUNICATION_ERROR;
}

// The reader runs whatever protocol the card speaks; T=0 and T=1 only name the APDU exchange.
RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR, UCHAR, UCHAR, UCHAR) {
    auto& h = handler();
    std::lock_guard lock(h.mutex);
    if (!owns(h, Lun)) return IFD_COMMUNICATION_ERROR;
    if (!h.slot->powered()) return IFD_ICC_NOT_PRESENT;
    return Protocol == SCARD_PROTOCOL_T0 || Protocol == SCARD_PROTOCOL_T1 ? IFD_SUCCESS : IFD_PROTOCOL_NOT_SUPPORTED;
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    auto& h = handler();
    std::lock_guard lock(h.mutex);
    if (!owns(h, Lun)) return IFD_COMMUNICATION_ERROR;
    if (AtrLength) *AtrLength = 0;
    switch (Action) {
        case IFD_POWER_DOWN:
            h.slot->power_down();
            return IFD_SUCCESS;
        case IFD_POWER_UP:
        case IFD_RESET: {
            if (const Outcome o = h.slot->power_up(); o != Outcome::Ok)
                return o == Outcome::NoCard ? IFD_ERROR_POWER_ACTION : IFD_COMMUNICATION_ERROR;
            const Bytes& atr = h.slot->atr();
            if (!Atr || !AtrLength || atr.size() > MAX_ATR_SIZE) return IFD_ERROR_POWER_ACTION;
            std::memcpy(Atr, atr.data(), atr.size());
            *AtrLength = static_cast<DWORD>(atr.size());
            return IFD_SUCCESS;
        }
        default:
            return IFD_NOT_SUPPORTED;
    }
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                               PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    auto& h = handler();
    std::lock_guard lock(h.mutex);
    if (!owns(h, Lun)) return IFD_COMMUNICATION_ERROR;
    if (!RxLength || !RxBuffer || (!TxBuffer && TxLength)) return IFD_COMMUNICATION_ERROR;
    const DWORD capacity = *RxLength;
    *RxLength = 0;
    Bytes response;
    const Outcome o = h.slot->transmit({TxBuffer, TxLength}, response);
    if (o != Outcome::Ok) return response_of(o);
    if (response.size() > capacity) return IFD_ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(RxBuffer, response.data(), response.size());
    *RxLength = static_cast<DWORD>(response.size());
    if (RecvPci) RecvPci->Length = 0;
    return IFD_SUCCESS;
}

// No control codes of its own; the feature list that clients ask for first is empty.
RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR, DWORD, PUCHAR, DWORD, LPDWORD pdwBytesReturned) {
    auto& h = handler();
    std::lock_guard lock(h.mutex);
    if (pdwBytesReturned) *pdwBytesReturned = 0;
    if (!owns(h, Lun)) return IFD_COMMUNICATION_ERROR;
    return dwControlCode == CM_IOCTL_GET_FEATURE_REQUEST ? IFD_SUCCESS : IFD_ERROR_NOT_SUPPORTED;
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
    auto& h = handler();
    std::lock_guard lock(h.mutex);
    if (!owns(h, Lun)) return IFD_COMMUNICATION_ERROR;
    const Outcome o = h.slot->presence();
    return o == Outcome::Ok ? IFD_ICC_PRESENT : response_of(o);
}

}  // extern "C"
