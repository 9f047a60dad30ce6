// ui: the workbench, a page in the browser served by the tool (workbench/).
#include <workbench/workbench.hpp>

#include "command_line.hpp"
#include "commands.hpp"
#include "errors.hpp"
#include "log.hpp"
#include "reader.hpp"

namespace talvex_tool {

void add_ui_command(CLI::App& app, Context& ctx, Run& run) {
    static workbench::Options options;
    static std::string dir = ".";
    auto* c = app.add_subcommand("ui", "serve a page in the browser that drives the reader and edits card images");
    c->add_option("--dir", dir, "the folder whose card images the page may open and save (default: this one)")
        ->type_name("FOLDER");
    c->add_option("--port", options.port, "the port to listen on (default: a free one)")
        ->type_name("N")
        ->check(CLI::Range(0, 65535));
    c->add_flag("--open", options.open_browser, "open the page in the desktop's browser");
    c->add_option("--listen", options.listen,
                  "the address to listen on (default 127.0.0.1; any other lets other machines reach the reader)")
        ->type_name("ADDR");
    add_key_options(*c, ctx);
    c->footer(
        "Prints the page's address with the session's token; every request must carry it. Stops on Ctrl-C.\n"
        "Its HTTP server is a module installed with the tool (talvex/workbench-http.so in the library folder),\n"
        "which only this command loads: without it, this command fails (exit code 2) and the others run.\n\n"
        "Example:\n  talvex ui --keys my.keys --dir cards");
    c->callback([&] {
        run = [&] {
            // The server first: a tool without it touches no reader.
            try {
                workbench::load_http_server();
            } catch (const std::runtime_error& e) {
                throw ToolError(exit_usage, e.what());
            }
            ctx.out = nullptr;  // the page is the output
            options.dir = dir;
            options.keys = ctx.candidates();
            options.device = ctx.device.value_or("");
            ctx.open();
            options.reader = &client_reader();
            // The page's trace takes the client library's exchanges; -v still shows them.
            if (log::enabled)
                options.also_observe = [](const std::string& what, std::uint8_t status) {
                    log::exchange(status, [&] { return what; });
                };
            try {
                workbench::serve(options);
            } catch (const std::runtime_error& e) {
                throw ToolError(exit_usage, e.what());
            }
        };
    });
}

}  // namespace talvex_tool
