// info, scan, apdu, ndef, eeprom, beep and led.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <talvex.h>
#include <cardimage/image.hpp>
#include <talvex/client.hpp>

#include "command_line.hpp"
#include "commands.hpp"
#include "errors.hpp"
#include "log.hpp"
#include "ndef.hpp"
#include "reader.hpp"

namespace talvex_tool {

Json card_json(const CardInfo& card) {
    Json j{{"uid", to_hex(card.uid)},
           {"atqa", fmt::format("{:04X}", card.atqa)},
           {"sak", fmt::format("{:02X}", card.sak)},
           {"family", family_id(card)},
           {"type", type_name(card)}};
    if (!card.ats.empty()) j["ats"] = to_hex(card.ats);
    return j;
}

namespace {

struct ReaderOptions {
    bool watch = false;
    int interval_ms = 500;
    int polls = 0;
    std::vector<std::string> apdus;
    std::string operation, address, data;
    int count = 1, on_ms = 100, off_ms = 100;
};

std::string link_in_use(const Context& ctx) {
    if (ctx.device) return *ctx.device;
    const char* env = std::getenv("PELLAM_LINK");
    return env && *env ? std::string(env) : std::string("the link library's default (PELLAM_LINK unset)");
}

void info(Context& ctx) {
    char version[8] = {};
    TALVEX_GetDllVer(version);
    ctx.open();
    std::uint8_t text[61] = {};
    check(log::exchange(TALVEX_get_info(text), [] { return "reader identity"; }), "asking the reader for its identity");
    const std::string reader(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), 60));
    ctx.out = Json{{"library_version", version}, {"reader", reader}, {"link", link_in_use(ctx)}};
    ctx.print("library  {}\nreader   {}\nlink     {}\n", version, reader, link_in_use(ctx));
}

// The family of a card as scan reports it: a page card's needs its size, which only reading tells.
std::optional<cardimage::Family> family_for_pages_of(const CardInfo& card) {
    if (card.family || kind_of(card) != CardKind::Page) return card.family;
    return with_family(card).family;
}

std::string refined_type(const CardInfo& card) {
    CardInfo named = card;
    named.family = family_for_pages_of(card);
    return type_name(named);
}

std::string card_line(const CardInfo& card, const std::string& type) {
    return fmt::format("UID {:<14}  ATQA {:04X}  SAK {:02X}  {}{}", to_hex(card.uid), card.atqa, card.sak, type,
                       card.ats.empty() ? "" : "  ATS " + to_hex(card.ats, ' '));
}

// One line for --watch: an arrival or a removal, with the time it was seen.
void report_event(Context& ctx, const char* event, const CardInfo& card) {
    if (ctx.json) {
        fmt::print("{}\n",
                   printed(document("scan", Json{{"event", event}, {"time", iso8601_now()}, {"card", card_json(card)}}),
                           true));
        return;
    }
    ctx.print("{} {}\n", std::string_view(event) == "arrived" ? '+' : '-', card_line(card, type_name(card)));
}

void scan(Context& ctx, const ReaderOptions& o) {
    ctx.open();
    if (!o.watch) {
        const auto cards = scan_field(true);
        Json list = Json::array();
        // A field of a thousand cards: what is neither printed nor asked for as JSON is not made.
        for (const auto& c : cards) {
            const auto type = refined_type(c);
            if (ctx.json) {
                Json j = card_json(c);
                j["type"] = type;
                list.push_back(std::move(j));
            }
            if (ctx.printing()) ctx.print("{}\n", card_line(c, type));
        }
        ctx.out["cards"] = list;
        if (cards.empty()) fail(0x01, Action());
        return;
    }
    // Watching: one line (or one JSON object a line) per arrival and removal.
    ctx.out = nullptr;
    JobProgress::stop();
    std::vector<CardInfo> present;
    for (int poll = 0; o.polls == 0 || poll < o.polls; ++poll) {
        if (poll) std::this_thread::sleep_for(std::chrono::milliseconds(o.interval_ms));
        const auto now = scan_field(true);
        auto has = [](const std::vector<CardInfo>& in, const CardInfo& c) {
            return std::any_of(in.begin(), in.end(), [&](const CardInfo& x) { return x.uid == c.uid; });
        };
        std::vector<CardInfo> next;
        for (const auto& c : present)
            if (has(now, c))
                next.push_back(c);
            else
                report_event(ctx, "left", c);
        for (auto c : now)
            if (!has(present, c)) {
                // Named once, on arrival, as scan names it: a page card's type costs reads.
                c.family = family_for_pages_of(c);
                report_event(ctx, "arrived", c);
                next.push_back(std::move(c));
            }
        std::fflush(stdout);
        present = std::move(next);
    }
}

std::string status_word_text(std::uint8_t sw1, std::uint8_t sw2) {
    if (sw1 == 0x90 && sw2 == 0x00) return "ok";
    if (sw1 == 0x61) return fmt::format("{} more bytes available", sw2);
    if (sw1 == 0x62 && sw2 == 0x82) return "end of file reached before Le bytes";
    if (sw1 == 0x67) return "wrong length";
    if (sw1 == 0x69 && sw2 == 0x82) return "security status not satisfied";
    if (sw1 == 0x6A && sw2 == 0x82) return "file or application not found";
    if (sw1 == 0x6A && sw2 == 0x86) return "wrong P1 P2";
    if (sw1 == 0x6B) return "wrong offset";
    if (sw1 == 0x6D) return "instruction not supported";
    if (sw1 == 0x6E) return "class not supported";
    return "error";
}

void show_response(Context& ctx, const Bytes& r) {
    Json j{{"response", to_hex(r)}};
    if (r.size() >= 2) {
        const std::uint8_t sw1 = r[r.size() - 2], sw2 = r.back();
        const Bytes data(r.begin(), r.end() - 2);
        j = Json{{"data", to_hex(data)},
                 {"sw", fmt::format("{:02X}{:02X}", sw1, sw2)},
                 {"meaning", status_word_text(sw1, sw2)}};
        ctx.print("< {}{}SW {:02X}{:02X} ({})\n", to_hex(data, ' '), data.empty() ? "" : "  ", sw1, sw2,
                  status_word_text(sw1, sw2));
    } else {
        ctx.print("< {} (no status word)\n", to_hex(r, ' '));
    }
    ctx.out["responses"].push_back(j);
}

void apdu(Context& ctx, const ReaderOptions& o) {
    std::vector<Bytes> commands;
    for (const auto& text : o.apdus) commands.push_back(parse_hex_argument(text, "APDU"));
    ctx.open();
    // APDUs may change the card: on the sole card's path the check comes first (once past RATS).
    on_card({{CardKind::Iso14443_4}}, ctx.uid(), SoleCheck::BeforeJob, [&](const Target& target) {
        try {
            talvex::Iso14443Card iso(client_reader(), target.client(), target.selection);
            ctx.out["card"] = card_json(target.card);
            ctx.out["ats"] = to_hex(iso.ats());
            ctx.out["responses"] = Json::array();
            for (const auto& command : commands) show_response(ctx, iso.transceive(command));
            iso.halt();
        } catch (const talvex::Error& e) {
            rethrow_client_error(e);
        }
        return true;
    });
}

Json records_json(Context& ctx, const std::vector<NdefRecord>& records, int depth) {
    Json list = Json::array();
    const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        Json j{{"kind", r.kind}, {"tnf", r.tnf}, {"type", std::string(r.type.begin(), r.type.end())}};
        if (r.kind == "uri")
            ctx.print("{}record {}: URI {}\n", indent, i + 1, r.value);
        else if (r.kind == "text")
            ctx.print("{}record {}: text ({}) {}\n", indent, i + 1, r.language, r.value);
        else if (r.kind == "mime")
            ctx.print("{}record {}: MIME {} {}\n", indent, i + 1, r.mime_type,
                      r.value.empty() ? to_hex(r.payload, ' ') : r.value);
        else
            ctx.print("{}record {}: {} type '{}' payload {}\n", indent, i + 1, r.kind,
                      std::string(r.type.begin(), r.type.end()), to_hex(r.payload, ' '));
        if (!r.value.empty()) j["value"] = r.value;
        if (!r.language.empty()) j["language"] = r.language;
        if (!r.mime_type.empty()) j["mime_type"] = r.mime_type;
        j["payload"] = to_hex(r.payload);
        if (!r.nested.empty()) j["records"] = records_json(ctx, r.nested, depth + 1);
        list.push_back(j);
    }
    return list;
}

void ndef(Context& ctx) {
    ctx.open();
    const auto [card, message] = on_card(ndef_cards, ctx.uid(), SoleCheck::AfterJob,
                                         [&](const Target& target) { return read_card_ndef(ctx, target); });
    std::vector<NdefRecord> records;
    try {
        records = parse_ndef_message(message);
    } catch (const std::runtime_error& e) {
        throw ToolError(exit_refused, e.what());
    }
    ctx.out["card"] = card_json(card);
    ctx.out["message"] = to_hex(message);
    ctx.out["records"] = records_json(ctx, records, 0);
    if (records.empty()) ctx.print("the NDEF message is empty\n");
}

void eeprom(Context& ctx, const ReaderOptions& o) {
    const auto address = static_cast<std::size_t>(parse_number(o.address, "ADDRESS", 0, 255));
    if (o.operation == "read") {
        const auto count =
            o.data.empty()
                ? 256 - address
                : static_cast<std::size_t>(parse_number(o.data, "COUNT", 1, static_cast<long long>(256 - address)));
        ctx.open();
        Bytes bytes;
        for (std::size_t at = 0; at < count; at += 60) {
            const std::size_t n = std::min<std::size_t>(60, count - at);
            std::uint8_t chunk[60];
            check(log::exchange(
                      TALVEX_read_E2(static_cast<std::uint8_t>(address + at), static_cast<std::uint8_t>(n), chunk),
                      [&] { return fmt::format("read {} bytes of EEPROM at {}", n, address + at); }),
                  Action(fmt::format("reading {} bytes of EEPROM at {}", n, address + at)));
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        for (std::size_t at = 0; at < bytes.size(); at += 16)
            ctx.print("{:02X}  {}\n", address + at,
                      hex_line(std::span(bytes).subspan(at, std::min<std::size_t>(16, bytes.size() - at))));
        ctx.out = Json{{"address", address}, {"data", to_hex(bytes)}};
        return;
    }
    if (o.data.empty()) usage_error("eeprom write needs ADDRESS and HEX");
    const Bytes bytes = parse_hex_argument(o.data, "HEX");
    if (bytes.empty() || address + bytes.size() > 256) usage_error("the EEPROM holds 256 bytes, from address 0 to 255");
    ctx.open();
    for (std::size_t at = 0; at < bytes.size(); at += 58) {
        const std::size_t n = std::min<std::size_t>(58, bytes.size() - at);
        check(log::exchange(TALVEX_write_E2(static_cast<std::uint8_t>(address + at), static_cast<std::uint8_t>(n),
                                            bytes.data() + at),
                            [&] { return fmt::format("write {} bytes of EEPROM at {}", n, address + at); }),
              Action(fmt::format("writing {} bytes of EEPROM at {}", n, address + at)));
    }
    ctx.out = Json{{"address", address}, {"data", to_hex(bytes)}};
    ctx.print("{} byte{} written at {}\n", bytes.size(), bytes.size() == 1 ? "" : "s", address);
}

void beep(Context& ctx, const ReaderOptions& o) {
    ctx.open();
    check(log::exchange(TALVEX_buzzer(static_cast<std::uint8_t>(o.on_ms / 10), static_cast<std::uint8_t>(o.off_ms / 10),
                                      0, static_cast<std::uint8_t>(o.count)),
                        [] { return "buzzer"; }),
          "sounding the buzzer");
    ctx.out = Json{{"beeps", o.count}, {"on_ms", o.on_ms / 10 * 10}, {"off_ms", o.off_ms / 10 * 10}};
    ctx.print("{} beep{}\n", o.count, o.count == 1 ? "" : "s");
}

void led(Context& ctx, const ReaderOptions& o) {
    ctx.open();
    const bool on = o.operation == "on";
    check(log::exchange(on ? TALVEX_set_control_bit() : TALVEX_clr_control_bit(), [] { return "control bit"; }),
          "switching the control bit");
    ctx.out = Json{{"control_bit", on}};
    ctx.print("control bit {}\n", on ? "on" : "off");
}

}  // namespace

void add_reader_commands(CLI::App& app, Context& ctx, Run& run) {
    static ReaderOptions so, ao, eo, bo, lo;
    auto* i = app.add_subcommand("info", "library version, reader identity and the link in use");
    i->footer("Example:\n  talvex info --device emulator:demo");
    i->callback([&] { run = [&] { info(ctx); }; });

    auto* s = app.add_subcommand("scan", "list every card in the field");
    s->add_flag("-w,--watch", so.watch, "keep polling; print cards as they arrive and leave");
    s->add_option("--interval", so.interval_ms, "milliseconds between polls (--watch)")->check(CLI::Range(10, 60000));
    s->add_option("--polls", so.polls, "stop after this many polls (--watch; 0 = until interrupted)")
        ->check(CLI::NonNegativeNumber);
    s->footer(
        "Each line: UID, ATQA, SAK, type, and for ISO 14443-4 cards the ATS.\n\n"
        "Example:\n  talvex scan\n  talvex scan --watch --json");
    s->callback([&] { run = [&] { scan(ctx, so); }; });

    auto* a = app.add_subcommand("apdu", "send APDUs to an ISO 14443-4 card (RATS first)");
    a->add_option("HEX", ao.apdus, "one or more APDUs in hex")->required();
    add_uid_option(*a, ctx);
    a->footer("Example:\n  talvex apdu 00A4040007D276000085010100 00A4000C02E103 00B000000F");
    a->callback([&] { run = [&] { apdu(ctx, ao); }; });

    auto* n = app.add_subcommand("ndef", "read and decode the NDEF message of a Classic, Type 2 or Type 4 card");
    add_key_options(*n, ctx);
    add_uid_option(*n, ctx);
    n->require_subcommand(0, 1);
    n->footer(
        "Classic cards are read through their application directory, with its public keys and the NFC\n"
        "sectors' public key, then --key, --keys and the defaults.\n\n"
        "Example:\n  talvex ndef --uid 045E219A336180\n  talvex ndef write --uri https://example.com/talvex");
    add_ndef_write_command(*n, ctx, run);
    // Runs after the callback of "ndef write", when that is the command: only plain "ndef" reads.
    n->callback([&, n] {
        if (n->get_subcommands().empty()) run = [&] { ndef(ctx); };
    });

    auto* e = app.add_subcommand("eeprom", "read or write the reader's EEPROM (256 bytes)");
    with_choices(e->add_option("OPERATION", eo.operation, "read or write")->required(), {"read", "write"});
    e->add_option("ADDRESS", eo.address, "first address, 0 to 255")->required();
    e->add_option("COUNT|HEX", eo.data, "read: how many bytes (default: to the end); write: the bytes in hex");
    e->footer("Example:\n  talvex eeprom read 0 32\n  talvex eeprom write 16 CAFE");
    e->callback([&] { run = [&] { eeprom(ctx, eo); }; });

    auto* b = app.add_subcommand("beep", "sound the reader's buzzer");
    b->add_option("-n,--count", bo.count, "number of beeps")->check(CLI::Range(1, 255));
    b->add_option("--on", bo.on_ms, "milliseconds on")->check(CLI::Range(10, 2550));
    b->add_option("--off", bo.off_ms, "milliseconds off")->check(CLI::Range(0, 2550));
    b->footer("Example:\n  talvex beep -n 2 --on 50");
    b->callback([&] { run = [&] { beep(ctx, bo); }; });

    auto* l = app.add_subcommand("led", "switch the reader's control bit (LED or relay)");
    with_choices(l->add_option("STATE", lo.operation, "on or off")->required(), {"on", "off"});
    l->footer("Example:\n  talvex led on");
    l->callback([&] { run = [&] { led(ctx, lo); }; });
}

}  // namespace talvex_tool
