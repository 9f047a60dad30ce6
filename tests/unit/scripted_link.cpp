#include "scripted_link.hpp"

#include <algorithm>

namespace talvex_test {

Bytes framed(std::uint8_t first, std::uint8_t second, const Bytes& data) {
    Bytes bytes(3 + data.size());
    bytes[0] = first;
    bytes[1] = second;
    bytes[2] = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), bytes.begin() + 3);
    std::uint8_t folded = 0;
    for (auto b : bytes) folded ^= b;
    bytes.push_back(static_cast<std::uint8_t>(~folded));
    return bytes;
}

ScriptedLink::ScriptedLink() {
    backend_ = {this, &on_init, &on_reset, &on_write, &on_read};
    pellam_install_backend(&backend_);
}

ScriptedLink::~ScriptedLink() { pellam_install_backend(nullptr); }

ScriptedLink& ScriptedLink::reply(std::uint8_t status, std::initializer_list<std::uint8_t> data) {
    return reply(status, Bytes(data));
}

ScriptedLink& ScriptedLink::reply(std::uint8_t status, const Bytes& data) { return raw(framed(0x00, status, data)); }

ScriptedLink& ScriptedLink::raw(Bytes bytes) {
    const auto count = static_cast<std::int32_t>(bytes.size());
    return raw(std::move(bytes), count);
}

ScriptedLink& ScriptedLink::raw(Bytes bytes, std::int32_t result) {
    reads_script_.push_back({std::move(bytes), result});
    return *this;
}

ScriptedLink& ScriptedLink::read_fails() { return raw({}, -1); }

ScriptedLink& ScriptedLink::write_fails(std::int32_t result) {
    write_script_.push_back(result);
    return *this;
}

std::int32_t ScriptedLink::on_init(void* self) {
    auto& link = *static_cast<ScriptedLink*>(self);
    ++link.init_calls_;
    return link.init_result_;
}

std::int32_t ScriptedLink::on_reset(void* self) {
    auto& link = *static_cast<ScriptedLink*>(self);
    ++link.reset_calls_;
    return link.reset_result_;
}

std::int32_t ScriptedLink::on_write(void* self, const std::uint8_t* bytes, std::int32_t count, std::uint32_t timeout) {
    auto& link = *static_cast<ScriptedLink*>(self);
    link.writes_.push_back({Bytes(bytes, bytes + std::max(count, 0)), count, timeout});
    if (link.write_script_.empty()) return 0;
    const auto result = link.write_script_.front();
    link.write_script_.pop_front();
    return result;
}

std::int32_t ScriptedLink::on_read(void* self, std::uint8_t* buffer, std::int32_t capacity, std::uint32_t timeout) {
    auto& link = *static_cast<ScriptedLink*>(self);
    link.reads_.push_back({capacity, timeout});
    // An unscripted read is a reader that never answers.
    if (link.reads_script_.empty()) return -1;
    auto step = std::move(link.reads_script_.front());
    link.reads_script_.pop_front();
    const auto stored = std::min<std::size_t>(step.bytes.size(), static_cast<std::size_t>(std::max(capacity, 0)));
    std::copy_n(step.bytes.begin(), stored, buffer);
    return step.result;
}

}  // namespace talvex_test
