// The workbench's server: the guard, the routes and the API, in the tool; the HTTP underneath
// them is a module loaded for `talvex ui` alone (http_module.h, module.hpp).
#include <pthread.h>
#include <spawn.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "assets.hpp"
#include "guard.hpp"
#include "module.hpp"
#include "session.hpp"
#include "workbench/workbench.hpp"

extern char** environ;

namespace workbench {

namespace {

// Requests carry small JSON documents: an NDEF record of a few kilobytes is the largest.
constexpr std::size_t max_request_body = 64 * 1024;

constexpr const char* token_header = "X-Talvex-Token";

// No inline script or style, nothing from elsewhere, no framing by another page.
constexpr talvex_http_field security_headers[] = {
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

bool same_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
    });
}

std::optional<std::string> find(const talvex_http_field* fields, std::size_t count, std::string_view name,
                                bool any_case) {
    for (std::size_t i = 0; i < count; ++i)
        if (any_case ? same_name(fields[i].name, name) : fields[i].name == name) return std::string(fields[i].value);
    return std::nullopt;
}

// A request as the module hands it over, and its answer.
struct Call {
    const talvex_http_request& request;
    talvex_http_respond respond;
    void* reply;

    std::string method() const { return request.method; }
    std::string path() const { return request.path; }
    std::optional<std::string> header(const char* name) const {
        return find(request.headers, request.header_count, name, true);
    }
    std::optional<std::string> param(const char* name) const {
        return find(request.params, request.param_count, name, false);
    }
    std::string body() const { return request.body ? std::string(request.body, request.body_size) : std::string(); }

    void send(int status, std::string_view type, std::string_view content) const {
        const std::string media(type);
        respond(reply, status, media.c_str(), content.data(), content.size());
    }
    void send_json(int status, const Json& body) const {
        send(status, "application/json", body.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    void send_error(int status, const std::string& why) const { send_json(status, Json{{"error", why}}); }
};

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

// The page's file a path names after the token: "" (the page itself) or a name like "app.js".
bool file_name(std::string_view name) {
    const auto dot = name.find('.');
    const auto lower = [](std::string_view part) {
        return std::ranges::all_of(part, [](char c) { return c >= 'a' && c <= 'z'; });
    };
    if (dot == std::string_view::npos) return lower(name);
    return lower(name.substr(0, dot)) && lower(name.substr(dot + 1));
}

using Route = std::function<Json(const Call&, const Json&)>;

struct Server {
    const Guard& guard;
    Session& session;
    std::map<std::pair<std::string, std::string>, Route> routes;  // by method and path
    std::mutex busy;  // one request at a time reaches the reader and the images

    // Before the body is read: the token, Host and Origin, and a POST's type.
    void admit(const Call& x) const {
        const auto path = x.path();
        const bool api = path.rfind("/api/", 0) == 0;
        std::optional<std::string> token;
        if (api) {
            token = x.header(token_header);
        } else {
            // /TOKEN/ and /TOKEN/file: the page's files carry the token in their path, as the
            // browser fetches them without any header of ours.
            const auto end = path.find('/', 1);
            if (end != std::string::npos) token = path.substr(1, end - 1);
        }
        const auto host = x.header("Host");
        const auto origin = x.header("Origin");
        if (const auto why = guard.refusal(host.value_or(""), origin, token)) return x.send_error(403, *why);
        if (x.method() == "POST") {
            const auto type = x.header("Content-Type");
            if (!type || type->rfind("application/json", 0) != 0) x.send_error(415, "a request body is JSON");
        }
    }

    void handle(const Call& x) {
        const auto path = x.path();
        const auto method = x.method() == "HEAD" ? std::string("GET") : x.method();
        if (path.rfind("/api/", 0) != 0) {
            // Admitted, so the path starts with the token and a slash.
            const auto name = std::string_view(path).substr(guard.token().size() + 2);
            const auto found =
                method == "GET" && file_name(name) ? asset(name.empty() ? "index.html" : name) : std::nullopt;
            if (!found) return x.send_error(404, "no such file");
            return x.send(200, found->type, found->content);
        }
        const auto route = routes.find({method, path});
        if (route == routes.end()) return x.send_error(404, "no such request");
        std::lock_guard lock(busy);
        try {
            Json body;
            if (method == "POST") {
                body = Json::parse(x.body(), nullptr, false);
                if (body.is_discarded() || !body.is_object()) return x.send_error(400, "the body is not a JSON object");
            }
            x.send_json(200, route->second(x, body));
        } catch (const ApiError& e) {
            x.send_error(e.status(), e.what());
        } catch (const std::exception& e) {
            x.send_error(500, e.what());
        }
    }

    // The module's handlers: nothing thrown goes back into it.
    static void admit_call(void* context, const talvex_http_request* request, talvex_http_respond respond,
                           void* reply) noexcept {
        const Call x{*request, respond, reply};
        try {
            static_cast<const Server*>(context)->admit(x);
        } catch (...) {
            respond(reply, 500, "text/plain", "", 0);
        }
    }
    static void handle_call(void* context, const talvex_http_request* request, talvex_http_respond respond,
                            void* reply) noexcept {
        const Call x{*request, respond, reply};
        try {
            static_cast<Server*>(context)->handle(x);
        } catch (...) {
            respond(reply, 500, "text/plain", "", 0);
        }
    }
};

int number_param(const Call& x, const char* name) {
    const auto text = x.param(name).value_or("");
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        throw ApiError(400, std::string(name) + " must be a number");
    return std::stoi(text);
}

}  // namespace

void serve(Options options) {
    if (!options.reader) throw std::runtime_error("the reader is not open");
    const talvex_http_module& http = http_module();
    // The signals that stop the server are taken by a thread of its own, so that stopping is not
    // done inside a signal handler.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    Session session(options);

    const talvex_http_options settings{.address = options.listen.c_str(),
                                       .port = options.port,
                                       .max_body = max_request_body,
                                       .read_timeout_s = 10,
                                       .write_timeout_s = 10,
                                       .keep_alive_max_count = 100,
                                       .headers = security_headers,
                                       .header_count = std::size(security_headers)};
    using Bound = std::unique_ptr<talvex_http_server, void (*)(talvex_http_server*)>;
    const Bound bound(http.create(&settings), http.destroy);
    const int port = bound ? http.port(bound.get()) : -1;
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

    Server server{guard, session, {}, {}};
    auto& routes = server.routes;
    auto get = [&](const char* path, Route route) { routes[{"GET", path}] = std::move(route); };
    auto post = [&](const char* path, Route route) { routes[{"POST", path}] = std::move(route); };
    get("/api/info", [&](const auto&, const Json&) { return session.info(); });
    get("/api/field", [&](const auto&, const Json&) { return session.field(); });
    get("/api/files", [&](const auto& x, const Json&) { return session.files(x.param("dir").value_or("")); });
    get("/api/documents", [&](const auto&, const Json&) { return session.documents(); });
    get("/api/document", [&](const auto& x, const Json&) { return session.document(number_param(x, "id")); });
    get("/api/plan", [&](const auto& x, const Json&) { return session.write_plan(number_param(x, "id")); });
    get("/api/diff",
        [&](const auto& x, const Json&) { return session.diff(number_param(x, "a"), number_param(x, "b")); });
    get("/api/trace", [&](const auto& x, const Json&) {
        return session.trace(x.param("since") ? static_cast<std::size_t>(number_param(x, "since")) : 0);
    });
    get("/api/access", [&](const auto&, const Json&) { return session.access_table(); });
    post("/api/access", [&](const auto&, const Json& b) { return session.access_encode(b); });
    post("/api/read", [&](const auto&, const Json& b) { return session.read_card(b); });
    post("/api/open", [&](const auto&, const Json& b) { return session.open_file(b); });
    post("/api/save", [&](const auto&, const Json& b) { return session.save_file(b); });
    post("/api/reveal", [&](const auto&, const Json& b) { return session.reveal(b); });
    post("/api/edit", [&](const auto&, const Json& b) { return session.edit(b); });
    post("/api/write", [&](const auto&, const Json& b) { return session.write(b); });
    post("/api/ndef/read", [&](const auto&, const Json& b) { return session.ndef_read(b); });
    post("/api/ndef/write", [&](const auto&, const Json& b) { return session.ndef_write(b); });

    const std::string url = guard.origin() + "/" + guard.token() + "/";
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
        http.stop(bound.get());
    });
    const int failed = http.serve(bound.get(), Server::admit_call, Server::handle_call, &server);
    // A server that stopped by itself still lets the signal thread go.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    if (failed) throw std::runtime_error("the workbench's server stopped on an error");
}

}  // namespace workbench
