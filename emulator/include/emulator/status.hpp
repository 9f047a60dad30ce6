// What the emulated reader answers: a status byte and the reply data.
#pragma once

#include <cstdint>
#include <vector>

namespace emulator {

enum class Status : std::uint8_t {
    Ok = 0x00,
    NoCard = 0x01,
    AuthFailed = 0x04,
    ValueFormat = 0x05,
    NotSupported = 0x06,
    BadArgument = 0x07,
    CompareFailed = 0x08,
    AccessDenied = 0x0A,
    CardRefused = 0x0B,
};

struct Reply {
    Status status = Status::Ok;
    std::vector<std::uint8_t> data;

    static Reply ok(std::vector<std::uint8_t> bytes = {}) { return {Status::Ok, std::move(bytes)}; }
    static Reply fail(Status s) { return {s, {}}; }
};

}  // namespace emulator
