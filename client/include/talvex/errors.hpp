// Errors of the client library. Every failure is an exception derived from talvex::Error, which
// carries the operation that failed ("authenticating sector 3 with key A") and, when the reader
// answered, its status byte. Nothing is reported through return codes.
//
//   Error                     every failure of this library
//   +- LinkError              the link did not open, or an exchange got no verified reply
//   |                         (the library's result 0xFF)
//   +- ReaderError            the reader carried out the command and reported a status
//   |  +- NoCardError         0x01: no card answered, or none is selected
//   |  +- AuthError           0x04: wrong key, or a key that cannot be used
//   |  +- ValueFormatError    0x05: not a value block, or a result outside 32 bits
//   |  +- AccessDenied        0x0A: not authenticated, or the access conditions forbid it
//   |  +- CardRefused         0x0B: read-only block, locked page or sector
//   |  +- NotStored           0x0C: the reader could not keep the change
//   +- CardError              the card answered, but with something this library cannot use: a
//   |                         status word other than 90 00, a malformed NDEF area, a UID that
//   |                         does not fit three cascade levels
//   +- UnsafeOperation        refused before anything was sent: a trailer that would lock its
//   |                         sector, a write to block 0
//   +- KeyFileError           a key list that cannot be read; names the file and line
//
// Messages never contain key bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <talvex.h>

namespace talvex {

// Result bytes of the exports (talvex.h holds their values and texts): 0 is success, 0xFF a
// failed exchange, anything else the reader's own status.
namespace status {
inline constexpr std::uint8_t ok = TALVEX_OK;
inline constexpr std::uint8_t no_card = TALVEX_STATUS_NO_CARD;
inline constexpr std::uint8_t auth_failed = TALVEX_STATUS_AUTH_FAILED;
inline constexpr std::uint8_t value_format = TALVEX_STATUS_VALUE_FORMAT;
inline constexpr std::uint8_t not_supported = TALVEX_STATUS_NOT_SUPPORTED;
inline constexpr std::uint8_t bad_argument = TALVEX_STATUS_BAD_ARGUMENT;
inline constexpr std::uint8_t compare_failed = TALVEX_STATUS_COMPARE_FAILED;
inline constexpr std::uint8_t access_denied = TALVEX_STATUS_ACCESS_DENIED;
inline constexpr std::uint8_t card_refused = TALVEX_STATUS_CARD_REFUSED;
inline constexpr std::uint8_t not_stored = TALVEX_STATUS_NOT_STORED;
inline constexpr std::uint8_t exchange_failed = TALVEX_EXCHANGE_FAILED;
}  // namespace status

class Error : public std::runtime_error {
  public:
    // `message` is the whole text shown to a person; `operation` the action alone.
    Error(std::string operation, const std::string& message, std::optional<std::uint8_t> reader_status = std::nullopt);

    // What was being done: "reading block 4", "selecting the card 04A1B2C3D4E5F6".
    const std::string& operation() const noexcept { return operation_; }
    // The result byte of the export that failed; empty for failures found by this library.
    std::optional<std::uint8_t> status() const noexcept { return status_; }

  private:
    std::string operation_;
    std::optional<std::uint8_t> status_;
};

class LinkError : public Error {
  public:
    using Error::Error;
    // `reason`: the link library's own sentence for the failure, as pellam_last_error gives it.
    LinkError(std::string operation, const std::string& message, std::optional<std::uint8_t> reader_status,
              std::string reason);

    // Why the link failed, in the link library's words ("cannot open link 'x': unknown link
    // driver ..."); empty when it gave none, as for an exchange without a valid reply.
    const std::string& reason() const noexcept { return reason_; }

  private:
    std::string reason_;
};

class ReaderError : public Error {
  public:
    using Error::Error;
};

class NoCardError : public ReaderError {
  public:
    using ReaderError::ReaderError;
};

class AuthError : public ReaderError {
  public:
    using ReaderError::ReaderError;
};

class ValueFormatError : public ReaderError {
  public:
    using ReaderError::ReaderError;
};

class AccessDenied : public ReaderError {
  public:
    using ReaderError::ReaderError;
};

class CardRefused : public ReaderError {
  public:
    using ReaderError::ReaderError;
};

class NotStored : public ReaderError {
  public:
    using ReaderError::ReaderError;
};

class CardError : public Error {
  public:
    using Error::Error;
};

class UnsafeOperation : public Error {
  public:
    using Error::Error;
};

class KeyFileError : public Error {
  public:
    // `line` is 0 when the file could not be read at all.
    KeyFileError(std::string file, std::size_t line, const std::string& reason);
    const std::string& file() const noexcept { return file_; }
    std::size_t line() const noexcept { return line_; }

  private:
    std::string file_;
    std::size_t line_;
};

// A sentence for a result byte: "authentication failed: wrong key, or that key cannot be used".
std::string explain(std::uint8_t result);

// Throws the exception that matches a non-zero result byte: "OPERATION: EXPLANATION (status
// 0xNN)". Does nothing for 0.
void check(std::uint8_t result, std::string_view operation);
[[noreturn]] void throw_for(std::uint8_t result, std::string_view operation);

}  // namespace talvex
