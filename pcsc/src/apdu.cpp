#include "apdu.hpp"

namespace talvex_pcsc {

std::optional<Apdu> parse_apdu(std::span<const std::uint8_t> c) {
    if (c.size() < 4) return std::nullopt;
    Apdu a{c[0], c[1], c[2], c[3], {}, std::nullopt};
    if (c.size() == 4) return a;
    const std::size_t b5 = c[4];
    if (c.size() == 5) {
        a.ne = b5 == 0 ? 256 : b5;
        return a;
    }
    if (b5 == 0) return std::nullopt;  // extended length
    if (c.size() != 5 + b5 && c.size() != 6 + b5) return std::nullopt;
    a.data = c.subspan(5, b5);
    if (c.size() == 6 + b5) a.ne = c.back() == 0 ? 256 : c.back();
    return a;
}

}  // namespace talvex_pcsc
