// The outcome of decoding outside input: a value, or the reason it was refused and where.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

namespace cardrules {

struct Error {
    // A fixed sentence, so that refusing input never allocates.
    std::string_view reason;
    // Byte offset into the input where the fault was found.
    std::size_t offset = 0;
};

template <class T>
class Result {
  public:
    Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design, as for std::optional
    Result(Error error) : state_(error) {}         // NOLINT

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // Reading the value of a refusal is a programming error (std::bad_variant_access).
    const T& value() const& { return std::get<0>(state_); }
    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const T& operator*() const& { return value(); }
    T& operator*() & { return value(); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }

    // The refusal; an empty reason when the result holds a value.
    Error error() const noexcept { return ok() ? Error{} : std::get<1>(state_); }

  private:
    std::variant<T, Error> state_;
};

}  // namespace cardrules
