// convert: one card image file into another format, without a reader.
#include <optional>
#include <string>

#include <cardimage/image.hpp>
#include <cardrules/card_types.hpp>

#include "commands.hpp"
#include "errors.hpp"
#include "reader.hpp"

namespace talvex_tool {

Json card_json(const CardInfo& card);

namespace {

struct ConvertOptions {
    std::string input;
    std::string output;
    std::string from;
    std::string to;
    std::string family;
    std::string fill;
    std::string uid_from;
};

// Where IN's UID line and its memory disagree, which one to take.
cardimage::UidFrom uid_from_named(const std::string& name) {
    if (name == "memory") return cardimage::UidFrom::Memory;
    if (name == "file") return cardimage::UidFrom::File;
    return cardimage::UidFrom::Agree;
}

cardimage::Format format_or_usage(const std::string& name, const std::string& file, bool reading) {
    if (!name.empty()) return *cardimage::format_named(name);
    const auto format = reading ? cardimage::format_of_file(file) : cardimage::format_for(file);
    if (!format) {
        usage_error(fmt::format("cannot tell the format of '{}': use {}, or {}", file, cardimage::extensions_text(),
                                reading ? "--from" : "--to"));
    }
    return *format;
}

// A raw file of 64 or 80 bytes can be more than one card; --family settles it.
std::optional<cardimage::Family> family_named(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (const auto family = cardrules::card_type_by_name(name)) return family;
    usage_error(fmt::format("unknown card family '{}' (as scan names them: \"Classic 1K\", \"NTAG216\", ...)", name));
}

void convert(Context& ctx, const ConvertOptions& o) {
    const auto from = format_or_usage(o.from, o.input, true);
    const auto to = format_or_usage(o.to, o.output, false);
    cardimage::Image image;
    try {
        image = cardimage::load(o.input, from, family_named(o.family), uid_from_named(o.uid_from));
    } catch (const cardimage::ImageError& e) {
        const bool uid_choice = o.uid_from.empty() && e.reason().find("say which to take") != std::string::npos;
        usage_error(fmt::format("{}{}", e.what(), uid_choice ? " (--uid-from memory or --uid-from file)" : ""));
    }
    // A conversion writes OUT afresh in its format, even where that is IN's.
    cardimage::WriteOptions options{.fill = std::nullopt, .keep_file = false};
    if (!o.fill.empty()) options.fill = parse_byte(o.fill, "--fill");

    const auto lost = cardimage::losses(image, to);
    try {
        cardimage::save(image, o.output, to, options);
    } catch (const std::invalid_argument& e) {
        usage_error(fmt::format("cannot write '{}' as {}: {}{}", o.output, cardimage::format_name(to), e.what(),
                                options.fill ? "" : " (--fill HEX, such as --fill 00)"));
    } catch (const std::exception& e) {
        usage_error(fmt::format("cannot write '{}': {}", o.output, e.what()));
    }
    for (const auto& sentence : lost) ctx.warn("{} cannot keep: {}", cardimage::format_name(to), sentence);
    ctx.out["input"] = {{"file", o.input}, {"format", cardimage::format_name(from)}};
    ctx.out["output"] = {{"file", o.output}, {"format", cardimage::format_name(to)}};
    ctx.out["card"] = card_json(CardInfo{image.uid, image.atqa, image.sak, image.ats, image.family});
    ctx.out["lost"] = lost;
    ctx.print("{} ({}) written to {} as {}{}\n", o.input, cardimage::family_name(image.family), o.output,
              cardimage::format_name(to), lost.empty() ? ", nothing lost" : "");
}

}  // namespace

void add_convert_command(CLI::App& app, Context& ctx, Run& run) {
    static ConvertOptions options;
    auto* c = app.add_subcommand("convert", "write a card image file in another format; needs no reader");
    c->add_option("IN", options.input, "image file to read")->required();
    c->add_option("OUT", options.output, "image file to write")->required();
    c->add_option("--from", options.from, "format of IN, instead of its extension and content")
        ->check(CLI::IsMember(cardimage::format_names()));
    c->add_option("--to", options.to, "format of OUT, instead of its extension")
        ->check(CLI::IsMember(cardimage::format_names()));
    c->add_option("--uid-from", options.uid_from,
                  "where IN's UID line and its memory disagree: the UID to take (memory, or file: written into memory)")
        ->check(CLI::IsMember({"memory", "file"}));
    c->add_option("--family", options.family, "the card, where IN's size alone cannot tell (\"SHC1102\", \"NTAG210\")");
    c->add_option("--fill", options.fill,
                  "byte to write for bytes never read, in formats that cannot mark them (hex: FF or 0xFF)")
        ->type_name("HEX");
    c->footer(
        "Formats: raw (.mfd, .dump), bin (proxmark3, a header before page cards), eml, json (proxmark3),\n"
        "nfc (Flipper), mct (MIFARE Classic Tool). What OUT's format cannot hold is named on stderr\n"
        "(and under \"lost\" with --json); bytes never read need --fill where OUT cannot mark them.\n\n"
        "Example:\n  talvex convert card.nfc card.json");
    c->callback([&] { run = [&] { convert(ctx, options); }; });
}

}  // namespace talvex_tool
