// The workbench's HTTP server: the module `talvex ui` loads (http_module.h). It only carries
// requests to the tool's handlers and their answers back; what is allowed is the tool's to say.
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "workbench/http_module.h"

namespace {

// httplib's own stop() does nothing before its loop has started; closing the listening socket, as
// stop() does, ends the loop at any time, also one that is about to start.
class StoppableServer : public httplib::Server {
  public:
    void close_listener() noexcept {
        const auto socket = svr_sock_.exchange(INVALID_SOCKET);
        if (socket == INVALID_SOCKET) return;
        ::shutdown(socket, SHUT_RDWR);
        ::close(socket);
    }
};

struct Reply {
    httplib::Response* response;
    bool sent = false;
};

void respond(void* handle, int status, const char* content_type, const char* body, size_t body_size) {
    auto& reply = *static_cast<Reply*>(handle);
    if (reply.sent) return;
    reply.sent = true;
    try {
        reply.response->status = status;
        reply.response->set_content(std::string(body ? body : "", body ? body_size : 0),
                                    content_type ? content_type : "application/octet-stream");
    } catch (...) {
        reply.response->status = 500;
    }
}

// The request as the seam carries it, with the strings of httplib's, which outlive the call.
bool call(talvex_http_handler handler, void* context, const httplib::Request& request, httplib::Response& response,
          bool with_body) {
    std::vector<talvex_http_field> headers, params;
    headers.reserve(request.headers.size());
    for (const auto& [name, value] : request.headers) headers.push_back({name.c_str(), value.c_str()});
    params.reserve(request.params.size());
    for (const auto& [name, value] : request.params) params.push_back({name.c_str(), value.c_str()});
    const talvex_http_request flat{request.method.c_str(),
                                   request.path.c_str(),
                                   headers.data(),
                                   headers.size(),
                                   params.data(),
                                   params.size(),
                                   with_body ? request.body.data() : nullptr,
                                   with_body ? request.body.size() : 0};
    Reply reply{&response};
    handler(context, &flat, respond, &reply);
    return reply.sent;
}

}  // namespace

struct talvex_http_server {
    StoppableServer server;
    int port = 0;
};

namespace {

talvex_http_server* create(const talvex_http_options* options) {
    if (!options || !options->address) return nullptr;
    try {
        auto made = std::make_unique<talvex_http_server>();
        auto& server = made->server;
        server.set_payload_max_length(options->max_body);
        server.set_read_timeout(options->read_timeout_s, 0);
        server.set_write_timeout(options->write_timeout_s, 0);
        if (options->keep_alive_max_count > 0)
            server.set_keep_alive_max_count(static_cast<std::size_t>(options->keep_alive_max_count));
        httplib::Headers headers;
        for (std::size_t i = 0; i < options->header_count; ++i)
            headers.emplace(options->headers[i].name, options->headers[i].value);
        server.set_default_headers(std::move(headers));
        const std::string address = options->address;
        made->port = options->port ? (server.bind_to_port(address, options->port) ? options->port : -1)
                                   : server.bind_to_any_port(address);
        if (made->port <= 0) return nullptr;
        return made.release();
    } catch (...) {
        return nullptr;
    }
}

int port(const talvex_http_server* server) { return server ? server->port : -1; }

int serve(talvex_http_server* server, talvex_http_handler admit, talvex_http_handler handle, void* context) {
    if (!server || !admit || !handle) return 1;
    try {
        auto& s = server->server;
        s.set_pre_routing_handler([=](const httplib::Request& request, httplib::Response& response) {
            return call(admit, context, request, response, false) ? httplib::Server::HandlerResponse::Handled
                                                                  : httplib::Server::HandlerResponse::Unhandled;
        });
        const auto handled = [=](const httplib::Request& request, httplib::Response& response) {
            if (!call(handle, context, request, response, true)) response.status = 500;
        };
        s.Get(".*", handled);
        s.Post(".*", handled);
        return s.listen_after_bind() ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

void stop(talvex_http_server* server) {
    if (!server) return;
    server->server.close_listener();
}

void destroy(talvex_http_server* server) { delete server; }

}  // namespace

extern "C" __attribute__((visibility("default"))) const talvex_http_module* talvex_http_module_entry(uint32_t abi) {
    static const talvex_http_module table{
        TALVEX_HTTP_MODULE_ABI, sizeof(talvex_http_module), create, port, serve, stop, destroy};
    return abi == TALVEX_HTTP_MODULE_ABI ? &table : nullptr;
}
