// Refusing before anything is sent, in one wording for the whole library.
#pragma once

#include <string>

#include "talvex/errors.hpp"

namespace talvex::detail {

[[noreturn]] inline void refuse(const std::string& operation, const std::string& reason) {
    throw UnsafeOperation(operation, operation + ": " + reason);
}

}  // namespace talvex::detail
