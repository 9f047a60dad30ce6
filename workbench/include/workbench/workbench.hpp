// `talvex ui`: a local web page that drives the reader and edits card images.
#pragma once

#include <filesystem>
#include <string>

#include <talvex/keys.hpp>
#include <talvex/reader.hpp>

namespace workbench {

struct Options {
    talvex::Reader* reader = nullptr;  // open, and used from the server alone while it runs
    talvex::KeyDictionary keys;        // tried on Classic cards, in this order
    std::filesystem::path dir = ".";   // the only folder files are opened and saved in
    std::string listen = "127.0.0.1";  // the address to bind
    int port = 0;                      // 0: a free port
    bool open_browser = false;         // start the desktop's browser on the page
    std::string device;                // the reader as the page names it
    // Also told of every exchange, as the trace view is (the tool's -v).
    talvex::ExchangeObserver also_observe = nullptr;
};

// Loads the HTTP server, a module beside the tool (http_module.h), unless loaded already. Throws
// std::runtime_error naming the file and why when it is missing or refused.
void load_http_server();

// Serves the page until SIGINT or SIGTERM. Prints the page's address, token included, on stdout,
// and on stderr a warning when it listens on anything but the loopback. Throws
// std::runtime_error when it cannot start (load_http_server's refusals among them).
void serve(Options options);

}  // namespace workbench
