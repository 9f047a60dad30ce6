#include "talvex/errors.hpp"

#include <cstdio>
#include <utility>

#include "talvex.h"

namespace talvex {

Error::Error(std::string operation, const std::string& message, std::optional<std::uint8_t> reader_status)
    : std::runtime_error(message), operation_(std::move(operation)), status_(reader_status) {}

LinkError::LinkError(std::string operation, const std::string& message, std::optional<std::uint8_t> reader_status,
                     std::string reason)
    : Error(std::move(operation), message, reader_status), reason_(std::move(reason)) {}

KeyFileError::KeyFileError(std::string file, std::size_t line, const std::string& reason)
    : Error("reading the key list " + file,
            line ? file + ":" + std::to_string(line) + ": " + reason : file + ": " + reason),
      file_(std::move(file)),
      line_(line) {}

std::string explain(std::uint8_t result) {
    if (const char* text = TALVEX_status_text(result)) return text;
    char text[40];
    std::snprintf(text, sizeof text, "the reader reported status 0x%02X", result);
    return text;
}

void throw_for(std::uint8_t result, std::string_view operation) {
    char code[16];
    std::snprintf(code, sizeof code, " (status 0x%02X)", result);
    std::string op(operation);
    const std::string message = op + ": " + explain(result) + code;
    switch (result) {
        case status::no_card:
            throw NoCardError(op, message, result);
        case status::auth_failed:
            throw AuthError(op, message, result);
        case status::value_format:
            throw ValueFormatError(op, message, result);
        case status::access_denied:
            throw AccessDenied(op, message, result);
        case status::card_refused:
            throw CardRefused(op, message, result);
        case status::not_stored:
            throw NotStored(op, message, result);
        case status::exchange_failed:
            throw LinkError(op, message, result);
        default:
            throw ReaderError(op, message, result);
    }
}

void check(std::uint8_t result, std::string_view operation) {
    if (result != status::ok) throw_for(result, operation);
}

}  // namespace talvex
