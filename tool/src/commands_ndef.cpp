// ndef write: an NDEF message of one record put on a Classic, Type 2 or Type 4 card, through the
// client library's NDEF job and the card rules' record builders.
#include <cardrules/ndef.hpp>
#include <talvex/client.hpp>

#include "commands.hpp"
#include "errors.hpp"
#include "files.hpp"
#include "reader.hpp"

namespace talvex_tool {

Json card_json(const CardInfo& card);

namespace {

struct NdefWriteOptions {
    std::string uri, text, language = "en", mime, file;
    bool format = false;
};

// Far above what any card holds (a 4K Classic card has room for some 3.3 kB of message).
constexpr std::size_t largest_payload = 1u << 20;

cardrules::ndef::Record record_of(const NdefWriteOptions& o) {
    const int given = !o.uri.empty() + !o.text.empty() + !o.mime.empty();
    if (given != 1) usage_error("ndef write takes one of --uri URI, --text TEXT or --mime TYPE --file FILE");
    if (!o.file.empty() && o.mime.empty())
        usage_error("--file goes with --mime TYPE: the file is the record's payload");
    if (!o.uri.empty()) return cardrules::ndef::uri_record(o.uri);
    if (!o.text.empty()) {
        auto record = cardrules::ndef::text_record(o.text, o.language);
        if (!record) usage_error(fmt::format("the text record cannot be made: {}", record.error().reason));
        return *record;
    }
    if (o.file.empty()) usage_error("--mime TYPE needs --file FILE, the payload");
    const auto slash = o.mime.find('/');
    if (slash == 0 || slash == std::string::npos || slash + 1 == o.mime.size())
        usage_error("--mime takes a MIME type such as text/plain or application/json");
    std::string payload;
    try {
        payload = read_regular_file(o.file, largest_payload, "payload file");
    } catch (const std::runtime_error& e) {
        usage_error(e.what());
    }
    return cardrules::ndef::mime_record(o.mime, cardrules::ndef::as_bytes(payload));
}

void ndef_write(Context& ctx, const NdefWriteOptions& o) {
    const auto message = cardrules::ndef::encode_message({record_of(o)});
    talvex::NdefWriteOptions options;
    options.keys = ctx.candidates();
    options.format = o.format;
    ctx.open();
    const CardInfo card = on_card(ndef_cards, ctx.uid(), SoleCheck::BeforeJob, [&](const Target& target) {
        CardInfo found = target.card;
        try {
            // A page card's type is found in the session of the write, from the write's first read.
            const bool untyped = !found.family && kind_of(found) == CardKind::Page;
            options.selection = target.selection;
            if (untyped) options.leave = talvex::Leave::Selected;
            const auto written = talvex::write_ndef(client_reader(), target.client(), message, options);
            if (untyped) found = with_family_selected(found, written.first_read);
        } catch (const talvex::Error& e) {
            if (!o.format && kind_of(found) == CardKind::Classic && dynamic_cast<const talvex::CardError*>(&e))
                throw ToolError(exit_refused,
                                fmt::format("{}; a Classic card without an NDEF directory is formatted for "
                                            "NDEF with --format, which rewrites every sector's trailer",
                                            e.what()));
            rethrow_client_error(e);
        }
        return found;
    });
    ctx.out["card"] = card_json(card);
    ctx.out["message"] = to_hex(message);
    ctx.print("NDEF message of {} bytes written to {} {}\n", message.size(), type_name(card), to_hex(card.uid));
}

}  // namespace

CardNdef read_card_ndef(Context& ctx, const Target& target) {
    try {
        // A card the job found selected stays so, for the check that it is alone; a page card's
        // type then comes from the reads of the message, the first of which holds its container.
        const bool selected = target.selection == talvex::Selection::AlreadySelected;
        auto content = talvex::read_ndef(client_reader(), target.client(), ctx.candidates(), target.selection,
                                         selected ? talvex::Leave::Selected : talvex::Leave::Halted);
        CardInfo card = target.card;
        if (selected) card = with_family_selected(card, content.first_read);
        return {std::move(card), std::move(content.message)};
    } catch (const talvex::Error& e) {
        rethrow_client_error(e);
    }
}

void add_ndef_write_command(CLI::App& ndef, Context& ctx, Run& run) {
    static NdefWriteOptions o;
    auto* w = ndef.add_subcommand("write", "write an NDEF message of one record: a URI, a text or a file as MIME");
    w->add_option("--uri", o.uri, "a URI record (its prefix abbreviated as the URI record type has it)")
        ->type_name("URI");
    w->add_option("--text", o.text, "a text record, UTF-8")->type_name("TEXT");
    w->add_option("--lang", o.language, "the text record's language (default en)")->type_name("LANG");
    w->add_option("--mime", o.mime, "a MIME record of this type, its payload from --file")->type_name("TYPE");
    w->add_option("--file", o.file, "the MIME record's payload")->type_name("FILE");
    w->add_flag("--format", o.format,
                "Classic cards without an NDEF directory: format them for NDEF first (the directory in sector 0, "
                "every other sector an NDEF sector with the public keys and access bits)");
    add_key_options(*w, ctx);
    add_uid_option(*w, ctx);
    w->footer(
        "Classic cards (through their application directory), Type 2 page cards (after their capability "
        "container)\nand Type 4 cards (their NDEF file). A message larger than the card holds, or a card that "
        "declares\nitself read-only, is refused before anything is written.\n\n"
        "Example:\n  talvex ndef write --uri https://example.com/talvex\n"
        "  talvex ndef write --text 'Hello' --lang en --uid 047C55129B2E80\n"
        "  talvex ndef write --mime application/json --file card.json --format --keys my.keys");
    w->callback([&] { run = [&] { ndef_write(ctx, o); }; });
}

}  // namespace talvex_tool
