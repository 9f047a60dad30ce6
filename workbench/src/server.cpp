#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <spawn.h>

#include "assets.hpp"
#include "guard.hpp"
#include "session.hpp"
#include "workbench/workbench.hpp"

extern char** environ;

namespace workbench {

namespace {

// Requests carry small JSON documents: an NDEF record of a few kilobytes is the largest.
constexpr std::size_t max_request_body = 64 * 1024;

constexpr const char* token_header = "X-Talvex-Token";

// No inline script or style, nothing from elsewhere, no framing by another page.
const httplib::Headers security_headers{
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
     "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
};

void send_json(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void send_error(httplib::Response& response, int status, const std::string& why) {
    send_json(response, status, Json{{"error", why}});
}

std::optional<std::string> header(const httplib::Request& request, const char* name) {
    if (!request.has_header(name)) return std::nullopt;
    return request.get_header_value(name);
}

bool loopback(const std::string& address) {
    return address == "127.0.0.1" || address == "::1" || address == "localhost" || address.rfind("127.", 0) == 0;
}

void open_browser(const std::string& url) {
    // Not through a shell: the address is one argument, whatever it holds.
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        std::fprintf(stderr, "talvex: could not start a browser (xdg-open); open the address above\n");
}

}  // namespace

void serve(Options options) {
    if (!options.reader) throw std::runtime_error("the reader is not open");
    // The signals that stop the server are taken by a thread of its own, so that stopping is not
    // done inside a signal handler.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    Session session(options);
    std::mutex busy;  // one request at a time reaches the reader and the images

    httplib::Server server;
    server.set_payload_max_length(max_request_body);
    server.set_read_timeout(10, 0);
    server.set_write_timeout(10, 0);
    server.set_keep_alive_max_count(100);
    server.set_default_headers(security_headers);

    const int port = options.port ? (server.bind_to_port(options.listen, options.port) ? options.port : -1)
                                  : server.bind_to_any_port(options.listen);
    if (port <= 0)
        throw std::runtime_error("cannot listen on " + options.listen +
                                 (options.port ? ":" + std::to_string(options.port) : ""));
    // The names a browser on this machine may reach the server by; an address of every
    // interface is named by none of them.
    std::vector<std::string> hosts;
    if (options.listen != "0.0.0.0" && options.listen != "::") hosts.push_back(options.listen);
    for (const char* h : {"127.0.0.1", "localhost", "::1"})
        if (options.listen != h) hosts.emplace_back(h);
    const Guard guard(new_token(), hosts, port);

    server.set_pre_routing_handler([&](const httplib::Request& request, httplib::Response& response) {
        const bool api = request.path.rfind("/api/", 0) == 0;
        std::optional<std::string> token;
        if (api) {
            token = header(request, token_header);
        } else {
            // /TOKEN/ and /TOKEN/file: the page's files carry the token in their path, as the
            // browser fetches them without any header of ours.
            const auto end = request.path.find('/', 1);
            if (end != std::string::npos) token = request.path.substr(1, end - 1);
        }
        const auto host = header(request, "Host");
        const auto origin = header(request, "Origin");
        if (const auto why = guard.refusal(host.value_or(""), origin, token)) {
            send_error(response, 403, *why);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (request.method == "POST") {
            const auto type = header(request, "Content-Type");
            if (!type || type->rfind("application/json", 0) != 0) {
                send_error(response, 415, "a request body is JSON");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    const std::string prefix = "/" + guard.token() + "/";
    server.Get(R"(/[0-9a-f]+/([a-z]*\.?[a-z]*))", [&](const httplib::Request& request, httplib::Response& response) {
        const std::string name = request.matches[1].str().empty() ? "index.html" : request.matches[1].str();
        const auto found = asset(name);
        if (!found) return send_error(response, 404, "no such file");
        response.set_content(std::string(found->content), std::string(found->type).c_str());
    });

    auto api = [&](auto handler) {
        return [&, handler](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(busy);
            try {
                Json body;
                if (request.method == "POST") {
                    body = Json::parse(request.body, nullptr, false);
                    if (body.is_discarded() || !body.is_object())
                        return send_error(response, 400, "the body is not a JSON object");
                }
                send_json(response, 200, handler(request, body));
            } catch (const ApiError& e) {
                send_error(response, e.status(), e.what());
            } catch (const std::exception& e) {
                send_error(response, 500, e.what());
            }
        };
    };
    auto number_param = [](const httplib::Request& r, const char* name) {
        const auto text = r.get_param_value(name);
        if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
            throw ApiError(400, std::string(name) + " must be a number");
        return std::stoi(text);
    };
    server.Get("/api/info", api([&](const auto&, const Json&) { return session.info(); }));
    server.Get("/api/field", api([&](const auto&, const Json&) { return session.field(); }));
    server.Get("/api/files", api([&](const auto& r, const Json&) { return session.files(r.get_param_value("dir")); }));
    server.Get("/api/documents", api([&](const auto&, const Json&) { return session.documents(); }));
    server.Get("/api/document",
               api([&](const auto& r, const Json&) { return session.document(number_param(r, "id")); }));
    server.Get("/api/plan", api([&](const auto& r, const Json&) { return session.write_plan(number_param(r, "id")); }));
    server.Get("/api/diff", api([&](const auto& r, const Json&) {
                   return session.diff(number_param(r, "a"), number_param(r, "b"));
               }));
    server.Get("/api/trace", api([&](const auto& r, const Json&) {
                   return session.trace(r.has_param("since") ? static_cast<std::size_t>(number_param(r, "since")) : 0);
               }));
    server.Get("/api/access", api([&](const auto&, const Json&) { return session.access_table(); }));
    server.Post("/api/access", api([&](const auto&, const Json& b) { return session.access_encode(b); }));
    server.Post("/api/read", api([&](const auto&, const Json& b) { return session.read_card(b); }));
    server.Post("/api/open", api([&](const auto&, const Json& b) { return session.open_file(b); }));
    server.Post("/api/save", api([&](const auto&, const Json& b) { return session.save_file(b); }));
    server.Post("/api/reveal", api([&](const auto&, const Json& b) { return session.reveal(b); }));
    server.Post("/api/edit", api([&](const auto&, const Json& b) { return session.edit(b); }));
    server.Post("/api/write", api([&](const auto&, const Json& b) { return session.write(b); }));
    server.Post("/api/ndef/read", api([&](const auto&, const Json& b) { return session.ndef_read(b); }));
    server.Post("/api/ndef/write", api([&](const auto&, const Json& b) { return session.ndef_write(b); }));

    const std::string url = guard.origin() + prefix;
    if (!loopback(options.listen))
        std::fprintf(stderr,
                     "talvex: WARNING: listening on %s, not only on this machine: anyone who can reach it and "
                     "learns the address below can use the reader\n",
                     options.listen.c_str());
    std::printf("%s\n", url.c_str());
    std::fflush(stdout);
    if (options.open_browser) open_browser(url);

    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stop_signals, &signal);
        server.stop();
    });
    server.listen_after_bind();
    // A server that stopped by itself still lets the signal thread go.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
}

}  // namespace workbench
