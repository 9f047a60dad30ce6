// trace show: a capture of the air or of the reader link, annotated, without a reader.
#include <capture/show.hpp>

#include "commands.hpp"
#include "errors.hpp"
#include "files.hpp"
#include "hex.hpp"

namespace talvex_tool {

namespace {

// Captures of whole sessions stay well below this; a bigger file is not one of ours.
constexpr std::size_t largest_capture = 64u << 20;

Json frame_json(const capture::ShownFrame& f) {
    Json j{{"time_us", f.time_us}, {"gap_us", f.gap_us}, {"bytes", to_hex(f.bytes)}, {"what", f.what}};
    if (!f.from.empty()) j["from"] = f.from;
    if (!f.check.empty()) j["check"] = f.check;
    return j;
}

void show(Context& ctx, const std::string& path) {
    std::string text;
    try {
        text = read_regular_file(path, largest_capture, "capture");
    } catch (const std::runtime_error& e) {
        usage_error(e.what());  // a file that is not there is the user's to name again
    }
    std::string error;
    const auto shown = capture::show_trace({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, error);
    if (!shown) usage_error(path + ": " + error);
    ctx.print("{}: {}, {} frames\n", path, shown->format, shown->frames.size());
    for (const auto& f : shown->frames) ctx.print("{}\n", capture::shown_line(f));
    if (ctx.json) {
        Json frames = Json::array();
        for (const auto& f : shown->frames) frames.push_back(frame_json(f));
        ctx.out["file"] = path;
        ctx.out["format"] = shown->format;
        ctx.out["frames"] = std::move(frames);
    }
}

}  // namespace

void add_trace_commands(CLI::App& app, Context& ctx, Run& run) {
    auto* trace = app.add_subcommand("trace", "captures of the air and of the reader link");
    trace->require_subcommand(1);
    static std::string file;
    auto* s =
        trace->add_subcommand("show", "print a capture, annotated: pcapng of the air or the link, proxmark3 .trace");
    s->add_option("FILE", file, "the capture (format told by its content)")->required()->type_name("FILE");
    s->footer(
        "Captures come from --capture FILE (.pcapng or .trace: the frames on the air of the emulated reader) and "
        "--capture-link FILE.pcapng (the frames between the host and any reader).\n\n"
        "Example:\n  talvex --capture session.pcapng dump -o card.nfc\n  talvex trace show session.pcapng");
    s->callback([&] { run = [&] { show(ctx, file); }; });
}

}  // namespace talvex_tool
