#include "cardrules/key_frames.hpp"

namespace cardrules::key_frames {

namespace {

bool holds(const Rule& rule, std::span<const std::uint8_t> data) noexcept {
    switch (rule.when) {
        case When::Always:
            return true;
        case When::TrailerBlock:
            return rule.at < data.size() && classic::is_trailer(data[rule.at]);
        case When::KeyPage:
            return rule.at < data.size() && data[rule.at] == shc1102_key_page;
    }
    return false;
}

void add_hidden(const Rule& rule, std::vector<Range>& out) {
    const std::size_t from = data_offset + rule.from;
    if (rule.hides == Hides::Key) {
        out.push_back({from, from + rule.size});
        return;
    }
    out.push_back({from + classic::trailer_key_a, from + classic::trailer_key_a + classic::key_size});
    out.push_back({from + classic::trailer_key_b, from + classic::trailer_key_b + classic::key_size});
}

}  // namespace

std::vector<Range> secret_ranges(std::span<const std::uint8_t> frame, std::span<const std::uint8_t> command) {
    std::vector<Range> out;
    const bool reply = !command.empty();
    const auto& decider = reply ? command : frame;
    if (decider.size() < data_offset || frame.size() < data_offset) return out;
    // A reply with a status other than 0 carries no data.
    if (reply && frame[1] != 0) return out;
    const auto data = decider.subspan(data_offset);
    for (const Rule& rule : rules)
        if (rule.reply == reply && rule.code == decider[1] && holds(rule, data)) add_hidden(rule, out);
    const std::size_t check = std::size_t{frame[2]} + data_offset;
    if (!out.empty() && check < frame.size()) out.push_back({check, check + 1});
    return out;
}

}  // namespace cardrules::key_frames
