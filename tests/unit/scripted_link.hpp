// A link that answers from a script and records every call, installed into the stand-in link
// library for the life of one test.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <vector>

#include "pellam.h"

namespace talvex_test {

using Bytes = std::vector<std::uint8_t>;

// One scripted answer to a read.
struct ReadStep {
    Bytes bytes;          // stored into the caller's buffer (cut to its capacity)
    std::int32_t result;  // what link_read returns
};

struct WriteRecord {
    Bytes bytes;
    std::int32_t count;
    std::uint32_t timeout;
};

struct ReadRecord {
    std::int32_t capacity;
    std::uint32_t timeout;
};

class ScriptedLink {
  public:
    ScriptedLink();
    ~ScriptedLink();
    ScriptedLink(const ScriptedLink&) = delete;
    ScriptedLink& operator=(const ScriptedLink&) = delete;

    // Queues a whole reply frame: 00 status m data BCC, returned as its own length.
    ScriptedLink& reply(std::uint8_t status, std::initializer_list<std::uint8_t> data = {});
    ScriptedLink& reply(std::uint8_t status, const Bytes& data);
    // Queues raw bytes, returned with the given result (the count of bytes by default).
    ScriptedLink& raw(Bytes bytes);
    ScriptedLink& raw(Bytes bytes, std::int32_t result);
    ScriptedLink& read_fails();
    // The next write returns result instead of 0.
    ScriptedLink& write_fails(std::int32_t result = -1);

    const std::vector<WriteRecord>& writes() const { return writes_; }
    const std::vector<ReadRecord>& reads() const { return reads_; }
    std::int32_t init_calls() const { return init_calls_; }
    std::int32_t reset_calls() const { return reset_calls_; }
    void set_init_result(std::int32_t result) { init_result_ = result; }
    void set_reset_result(std::int32_t result) { reset_result_ = result; }

  private:
    static std::int32_t on_init(void* self);
    static std::int32_t on_reset(void* self);
    static std::int32_t on_write(void* self, const std::uint8_t* bytes, std::int32_t count, std::uint32_t timeout);
    static std::int32_t on_read(void* self, std::uint8_t* buffer, std::int32_t capacity, std::uint32_t timeout);

    pellam_backend backend_{};
    std::deque<ReadStep> reads_script_;
    std::deque<std::int32_t> write_script_;
    std::vector<WriteRecord> writes_;
    std::vector<ReadRecord> reads_;
    std::int32_t init_calls_ = 0, reset_calls_ = 0;
    std::int32_t init_result_ = 0, reset_result_ = 0;
};

// A whole frame with its BCC, for building expected command frames and scripted replies.
Bytes framed(std::uint8_t first, std::uint8_t second, const Bytes& data);

}  // namespace talvex_test
