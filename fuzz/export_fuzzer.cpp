// Every export against a link whose every answer comes from the fuzzer's input: arbitrary
// write results, reply bytes, read results and lengths. On each input it checks what the
// sanitizers cannot see on their own: that a call writes no output byte outside the size its
// declaration documents, that outputs stay as the caller left them unless the result is 0, and
// that what a successful call hands back is what the accepted reply carried.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "pellam.h"
#include "talvex.h"

namespace {

constexpr std::uint8_t kUntouched = 0xA5;
constexpr std::uint8_t kGuard = 0x5A;
constexpr std::size_t kGuardSize = 16;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "export_fuzzer: %s\n", what);
    std::abort();
}

// The link: every decision and every reply byte is taken from the input. A spent input answers
// nothing, so that every call ends after its attempts.
class FuzzLink {
  public:
    explicit FuzzLink(FuzzedDataProvider& input) : input_(input) { pellam_install_backend(&backend_); }
    ~FuzzLink() { pellam_install_backend(nullptr); }
    FuzzLink(const FuzzLink&) = delete;
    FuzzLink& operator=(const FuzzLink&) = delete;

    // The reply buffer as the last read left it: what a call that succeeded has accepted.
    const std::vector<std::uint8_t>& last_reply() const { return last_reply_; }
    // The frames the library wrote, for the command exports' own frame checks.
    const std::vector<std::vector<std::uint8_t>>& writes() const { return writes_; }

  private:
    static std::int32_t on_init(void* self) {
        return static_cast<FuzzLink*>(self)->input_.ConsumeIntegral<std::int8_t>();
    }
    static std::int32_t on_reset(void* self) {
        return static_cast<FuzzLink*>(self)->input_.ConsumeIntegral<std::int8_t>();
    }

    static std::int32_t on_write(void* self, const std::uint8_t* bytes, std::int32_t count, std::uint32_t) {
        auto& link = *static_cast<FuzzLink*>(self);
        if (count < 0 || (count > 0 && !bytes)) finding("a write with a negative count or no bytes");
        // Copying reads every byte the library claims to send: an over-read shows under ASan.
        link.writes_.emplace_back(bytes, bytes + count);
        const auto choice = link.input_.ConsumeIntegral<std::uint8_t>();
        return choice < 0xF0 ? 0 : choice == 0xFF ? -1 : choice;
    }

    static std::int32_t on_read(void* self, std::uint8_t* buffer, std::int32_t capacity, std::uint32_t) {
        auto& link = *static_cast<FuzzLink*>(self);
        if (capacity > 0 && !buffer) finding("a read with a capacity but no buffer");
        // The exported read hands a caller's capacity on as it is, however small: a link given
        // no room stores nothing, and the library must not take that for a reply.
        if (capacity <= 0) {
            link.last_reply_.clear();
            return link.input_.ConsumeBool() ? -1 : 0;
        }
        const auto flags = link.input_.ConsumeIntegral<std::uint8_t>();
        const auto wanted = link.input_.ConsumeIntegralInRange<std::size_t>(0, 80);
        const auto bytes = link.input_.ConsumeBytes<std::uint8_t>(wanted);
        const auto room = static_cast<std::size_t>(capacity);
        const auto stored = std::min(bytes.size(), room);
        std::copy_n(bytes.begin(), stored, buffer);
        // Most arbitrary replies fail their check byte; half of them get a right one, so that
        // the paths behind the check are reached without the fuzzer having to find it.
        if ((flags & 1) && stored >= 3) {
            const std::size_t at = 3 + std::size_t{buffer[2]};
            if (at < stored) {
                std::uint8_t folded = 0;
                for (std::size_t i = 0; i < at; ++i) folded ^= buffer[i];
                buffer[at] = static_cast<std::uint8_t>(~folded);
            }
        }
        link.last_reply_.assign(buffer, buffer + room);
        switch ((flags >> 1) & 3) {
            case 0:
                return static_cast<std::int32_t>(stored);
            case 1:
                return -1;
            case 2:
                return link.input_.ConsumeIntegral<std::int32_t>();
            default:
                return 0;
        }
    }

    FuzzedDataProvider& input_;
    pellam_backend backend_{this, &on_init, &on_reset, &on_write, &on_read};
    std::vector<std::uint8_t> last_reply_;
    std::vector<std::vector<std::uint8_t>> writes_;
};

// A caller's buffer of exactly its documented size, with guard bytes either side, all on the
// heap so that ASan also sees anything beyond the guards.
class Guarded {
  public:
    explicit Guarded(std::size_t size, std::uint8_t fill = kUntouched)
        : size_(size), bytes_(std::make_unique<std::uint8_t[]>(size + 2 * kGuardSize)) {
        std::fill_n(bytes_.get(), size + 2 * kGuardSize, kGuard);
        std::fill_n(data(), size, fill);
    }
    std::uint8_t* data() { return bytes_.get() + kGuardSize; }
    std::size_t size() const { return size_; }
    template <class T>
    T* as() {
        return reinterpret_cast<T*>(data());
    }

    void check_guards() const {
        for (std::size_t i = 0; i < kGuardSize; ++i)
            if (bytes_[i] != kGuard || bytes_[kGuardSize + size_ + i] != kGuard)
                finding("a byte written outside an output buffer");
    }
    bool untouched_from(std::size_t first) const {
        return std::all_of(bytes_.get() + kGuardSize + first, bytes_.get() + kGuardSize + size_,
                           [](std::uint8_t b) { return b == kUntouched; });
    }
    bool equals(const std::uint8_t* expected, std::size_t count) const {
        return count <= size_ && std::equal(expected, expected + count, bytes_.get() + kGuardSize);
    }

  private:
    std::size_t size_;
    std::unique_ptr<std::uint8_t[]> bytes_;
};

// Input buffers: exactly the bytes the export reads, from the fuzzer.
std::unique_ptr<std::uint8_t[]> input_bytes(FuzzedDataProvider& input, std::size_t count) {
    auto bytes = std::make_unique<std::uint8_t[]>(count ? count : 1);
    const auto taken = input.ConsumeBytes<std::uint8_t>(count);
    std::copy(taken.begin(), taken.end(), bytes.get());
    return bytes;
}

struct Call {
    std::uint8_t result = 0;
    bool command = true;  // a result byte of the frame layer, with its frame checks
};

// The reply data as the library saw it: reply[3...] of the accepted reply.
const std::uint8_t* reply_data(const FuzzLink& link, std::size_t count) {
    if (link.last_reply().size() < 3 + count) finding("a successful call without a reply that holds its outputs");
    return link.last_reply().data() + 3;
}

std::uint32_t le(const std::uint8_t* bytes, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value |= std::uint32_t{bytes[i]} << (8 * i);
    return value;
}

// Outputs of exactly `size` bytes that a successful call fills from the start of the reply data.
void expect_fixed(std::uint8_t result, const FuzzLink& link, Guarded& out, std::size_t size) {
    out.check_guards();
    if (result != 0) {
        if (!out.untouched_from(0)) finding("an output written although the call failed");
        return;
    }
    if (!out.equals(reply_data(link, size), size)) finding("an output that is not the reply's data");
}

void expect_untouched_unless_ok(std::uint8_t result, Guarded& out) {
    out.check_guards();
    if (result != 0 && !out.untouched_from(0)) finding("an output written although the call failed");
}

// Runs one export chosen by the input and checks its outputs.
Call run_one(FuzzedDataProvider& input, FuzzLink& link) {
    const auto b = [&] { return input.ConsumeIntegral<std::uint8_t>(); };
    Call call;
    switch (input.ConsumeIntegralInRange(0, 44)) {
        case 0:
            call.command = false;
            (void)TALVEX_init();
            break;
        case 1:
            call.command = false;
            (void)TALVEX_Reset();
            break;
        case 2:
            call.command = false;
            TALVEX_exit();
            break;
        case 3: {
            call.command = false;
            Guarded ver(5);
            TALVEX_GetDllVer(reinterpret_cast<char*>(ver.data()));
            ver.check_guards();
            if (!ver.equals(reinterpret_cast<const std::uint8_t*>("V1.5"), 5)) finding("a wrong version string");
            break;
        }
        case 4: {
            call.command = false;
            const auto length = input.ConsumeIntegralInRange<std::int16_t>(-2, 70);
            const auto data = input_bytes(input, length > 0 ? static_cast<std::size_t>(length) : 0);
            Guarded bcc(1);
            mifs_calculate_bcc(data.get(), length, bcc.data());
            bcc.check_guards();
            break;
        }
        case 5: {
            call.command = false;
            const auto length = input.ConsumeIntegralInRange<std::int16_t>(0, 70);
            const auto frame = input_bytes(input, static_cast<std::size_t>(length));
            (void)mifs_pctomsr(frame.get(), length);
            break;
        }
        case 6: {
            call.command = false;
            const auto capacity = input.ConsumeIntegralInRange<std::int16_t>(-1, 80);
            Guarded reply(capacity > 0 ? static_cast<std::size_t>(capacity) : 0);
            (void)mifs_msrtopc(reply.data(), capacity, 1000);
            reply.check_guards();
            break;
        }
        case 7: {
            call.command = false;
            // The caller's frame holds send_length bytes and the BCC position its length byte names.
            const auto send_length = input.ConsumeIntegralInRange<std::int16_t>(0, 70);
            const auto length_byte = b();
            const std::size_t frame_size =
                std::max<std::size_t>(static_cast<std::size_t>(send_length), 4u + length_byte);
            Guarded frame(frame_size);
            const auto content = input.ConsumeBytes<std::uint8_t>(frame_size);
            std::copy(content.begin(), content.end(), frame.data());
            if (frame_size >= 3) frame.data()[2] = length_byte;
            const auto capacity = input.ConsumeIntegralInRange<std::int16_t>(-1, 80);
            Guarded reply(capacity > 0 ? static_cast<std::size_t>(capacity) : 0);
            (void)mifs_senddata(frame.data(), send_length, reply.data(), capacity, 1000);
            frame.check_guards();
            reply.check_guards();
            break;
        }
        case 8:
            call.result = TALVEX_reset(b());
            break;
        case 9:
            call.result = TALVEX_close();
            break;
        case 10:
            call.result = TALVEX_config();
            break;
        case 11: {
            Guarded info(60);
            call.result = TALVEX_get_info(info.data());
            expect_untouched_unless_ok(call.result, info);
            if (call.result == 0) {
                const std::size_t m = link.last_reply().at(2);
                if (m > 60 || !info.equals(reply_data(link, m), m) || !info.untouched_from(m))
                    finding("get_info handed back other than the reply's m data bytes");
            }
            break;
        }
        case 12:
            call.result = TALVEX_set_control_bit();
            break;
        case 13:
            call.result = TALVEX_clr_control_bit();
            break;
        case 14:
            call.result = TALVEX_buzzer(b(), b(), b(), b());
            break;
        case 15: {
            const auto addr = b();
            const auto count = b();
            Guarded dst(count);
            call.result = TALVEX_read_E2(addr, count, dst.data());
            if (count > 60 && call.result != 0xFF) finding("read_E2 took a count above 60");
            expect_fixed(call.result, link, dst, count);
            break;
        }
        case 16: {
            const auto addr = b();
            const auto count = b();
            const auto src = input_bytes(input, count);
            call.result = TALVEX_write_E2(addr, count, src.get());
            if (count > 58 && call.result != 0xFF) finding("write_E2 took a count above 58");
            break;
        }
        case 17: {
            Guarded atq(2);
            call.result = TALVEX_request(b(), atq.as<std::uint16_t>());
            expect_untouched_unless_ok(call.result, atq);
            if (call.result == 0 && *atq.as<std::uint16_t>() != le(reply_data(link, 2), 2)) finding("a wrong ATQ");
            break;
        }
        case 18:
        case 19:
        case 20: {
            Guarded snr(4);
            const int which = input.ConsumeIntegralInRange(0, 2);
            const auto p1 = b(), p2 = b();
            call.result = which == 0   ? TALVEX_anticoll(p1, snr.as<std::uint32_t>())
                          : which == 1 ? TALVEX_anticoll2(p1, p2, snr.as<std::uint32_t>())
                                       : TALVEX_CaseAnticoll(p1, p2, snr.as<std::uint32_t>());
            expect_untouched_unless_ok(call.result, snr);
            if (call.result == 0 && *snr.as<std::uint32_t>() != le(reply_data(link, 4), 4)) finding("a wrong serial");
            break;
        }
        case 21:
        case 22: {
            Guarded size(1);
            const auto snr = input.ConsumeIntegral<std::uint32_t>();
            call.result =
                input.ConsumeBool() ? TALVEX_select(snr, size.data()) : TALVEX_CaseSelect(b(), snr, size.data());
            expect_fixed(call.result, link, size, 1);
            break;
        }
        case 23:
            call.result = TALVEX_halt();
            break;
        case 24:
            call.result = TALVEX_authentication(b(), b());
            break;
        case 25:
            call.result = TALVEX_authentication2(b(), b(), b());
            break;
        case 26: {
            const auto key = input_bytes(input, 6);
            call.result = TALVEX_authkey(b(), key.get(), b());
            break;
        }
        case 27: {
            const auto key = input_bytes(input, 6);
            call.result = TALVEX_load_key(b(), b(), key.get());
            break;
        }
        case 28: {
            Guarded data(16);
            call.result = TALVEX_read(b(), data.data());
            expect_fixed(call.result, link, data, 16);
            break;
        }
        case 29: {
            const auto data = input_bytes(input, 16);
            call.result = TALVEX_write(b(), data.get());
            break;
        }
        case 30: {
            const auto data = input_bytes(input, 16);
            call.result = TALVEX_check_write(input.ConsumeIntegral<std::uint32_t>(), b(), b(), data.get());
            break;
        }
        case 31: {
            const auto value = input_bytes(input, 4);
            call.result = TALVEX_value(b(), b(), reinterpret_cast<const std::int32_t*>(value.get()), b());
            break;
        }
        case 32:
            call.result = TALVEX_ValueDebit(b(), b(), input.ConsumeIntegral<std::int32_t>());
            break;
        case 33:
            call.result = TALVEX_writeval(b(), input.ConsumeIntegral<std::int32_t>());
            break;
        case 34: {
            Guarded value(4);
            call.result = TALVEX_readval(b(), value.as<std::int32_t>());
            expect_fixed(call.result, link, value, 4);
            break;
        }
        case 35: {
            const auto key = input_bytes(input, 6);
            call.result = TALVEX_changepwd(b(), b(), key.get());
            break;
        }
        case 36: {
            const auto data = input_bytes(input, 4);
            call.result = TALVEX_ULwrite(b(), data.get());
            break;
        }
        case 37: {
            Guarded data(8);
            call.result = TALVEX_Lread(b(), data.data());
            expect_fixed(call.result, link, data, 8);
            break;
        }
        case 38: {
            const auto data = input_bytes(input, 4);
            call.result = TALVEX_Lwrite(b(), data.get());
            break;
        }
        case 39: {
            const auto key = input_bytes(input, 4);
            call.result = TALVEX_authshc1102(b(), key.get());
            break;
        }
        case 40: {
            Guarded data(4);
            call.result = TALVEX_readshc1102(b(), data.data());
            expect_fixed(call.result, link, data, 4);
            break;
        }
        case 41: {
            const auto data = input_bytes(input, 4);
            call.result = TALVEX_writeshc1102(b(), data.get());
            break;
        }
        case 42: {
            Guarded ats(60);
            call.result = TALVEX_RATS(b(), ats.data());
            expect_untouched_unless_ok(call.result, ats);
            if (call.result == 0) {
                const std::size_t count = reply_data(link, 1)[0];
                if (count > link.last_reply().at(2) || count > 60 || !ats.equals(reply_data(link, count), count) ||
                    !ats.untouched_from(count))
                    finding("an ATS other than the one the reply carried");
            }
            break;
        }
        case 43:
            call.result = TALVEX_DeSelect(b());
            break;
        default: {
            const auto len = b();
            const auto src = input_bytes(input, len);
            Guarded dst(60), dst_len(1);
            call.result = TALVEX_DSFBTrans(src.get(), len, dst.data(), dst_len.data());
            if (len > 60 && call.result != 0xFF) finding("DSFBTrans took more than 60 bytes");
            expect_untouched_unless_ok(call.result, dst);
            expect_untouched_unless_ok(call.result, dst_len);
            if (call.result == 0) {
                const std::size_t m = link.last_reply().at(2);
                if (m > 60 || dst_len.data()[0] != m || !dst.equals(reply_data(link, m), m) || !dst.untouched_from(m))
                    finding("DSFBTrans handed back other than the reply's m data bytes");
            }
            break;
        }
    }
    return call;
}

// Every frame a command export sends is whole: a length byte that matches the bytes sent, at
// most 64 of them, and a right check byte.
void check_command_frames(const FuzzLink& link) {
    for (const auto& frame : link.writes()) {
        if (frame.size() < 4 || frame.size() > 64 || frame[0] != 0x00 || frame.size() != 4u + frame[2])
            finding("a command frame of the wrong shape");
        std::uint8_t folded = 0;
        for (std::size_t i = 0; i + 1 < frame.size(); ++i) folded ^= frame[i];
        if (frame.back() != static_cast<std::uint8_t>(~folded)) finding("a command frame with a wrong check byte");
    }
    if (link.writes().size() > 6) finding("more attempts than two exchanges of three");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    FuzzLink link(input);
    const auto call = run_one(input, link);
    if (call.command) check_command_frames(link);
    return 0;
}
