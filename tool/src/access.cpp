#include "access.hpp"

#include <fmt/format.h>

namespace talvex_tool {

namespace {

namespace rules = cardrules::access;

// The terminal's table marks "never" with a dash, so that the columns stay narrow.
std::string name(rules::Keys keys) {
    return keys == rules::Keys::Never ? std::string("-") : std::string(rules::keys_name(keys));
}

}  // namespace

std::string describe_data(rules::Condition condition) {
    const auto& r = rules::data_rights(condition & 7);
    return fmt::format("read {}, write {}, increment {}, decrement {}", name(r.read), name(r.write), name(r.increment),
                       name(r.decrement));
}

std::string describe_trailer(rules::Condition condition) {
    const auto& r = rules::trailer_rights(condition & 7);
    return fmt::format("key A write {}; access bits read {} write {}; key B read {} write {}", name(r.write_key_a),
                       name(r.read_access_bits), name(r.write_access_bits), name(r.read_key_b), name(r.write_key_b));
}

}  // namespace talvex_tool
