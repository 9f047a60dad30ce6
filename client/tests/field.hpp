// The client library's tests: the real libtalvex through libpellam to an emulated reader that
// runs in the test's process, with cards built from images, every command frame recorded and a
// chosen reply lost on the way back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <talvex/client.hpp>

#include "card_images.hpp"
#include "emulated_link.hpp"

namespace client_test {

using cardimage::Family;

// A test with the emulated reader and a talvex::Reader open on it.
class Field : public ::testing::Test {
  protected:
    EmulatedLink link;
    std::optional<talvex::Reader> reader;

    void SetUp() override { reader.emplace(); }

    // The card as the reader finds it: the only card in the field, activated and left selected.
    talvex::CardInfo activate_only_card() {
        auto info = reader->activate_next(talvex::Wake::All);
        if (!info) throw std::runtime_error("no card answered");
        return *info;
    }
};

}  // namespace client_test
