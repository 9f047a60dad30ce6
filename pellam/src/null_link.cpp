// The null driver: a link to no device. Every write fails, so every exchange fails at once and
// honestly instead of pretending that a reader answered.
#include "null_link.hpp"

namespace pellam {
namespace {

class NullLink final : public Link {
  public:
    std::int32_t reset() override { return 0; }
    std::int32_t write(std::span<const std::uint8_t>, std::uint32_t) override { return -1; }
    std::int32_t read(std::span<std::uint8_t>, std::uint32_t) override { return -1; }
};

}  // namespace

std::unique_ptr<Link> open_null_link(std::string_view options, std::string& error) {
    if (!options.empty()) {
        error = "the null driver takes no options";
        return nullptr;
    }
    return std::make_unique<NullLink>();
}

}  // namespace pellam
