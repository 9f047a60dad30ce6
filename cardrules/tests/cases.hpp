// Reading the shared case files in cases/.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cardrules_test {

using Json = nlohmann::json;

inline Json load_cases(const std::string& name) {
    std::ifstream in(std::string(CARDRULES_CASES) + "/" + name);
    if (!in) {
        ADD_FAILURE() << "cannot open case file " << name;
        return Json::object();
    }
    return Json::parse(in);
}

// Hex of the case files, read here without the module's own parser.
inline std::vector<std::uint8_t> bytes_of(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::uint8_t condition_of(const std::string& bits) {
    return static_cast<std::uint8_t>(std::stoul(bits, nullptr, 2));
}

}  // namespace cardrules_test
