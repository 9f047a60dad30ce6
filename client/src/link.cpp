#include "talvex/link.hpp"

#include <array>
#include <string>

#include <pellam.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace talvex::link {

namespace {

using VersionCall = const char*(PELLAM_CALL*)(void);
using OpenFailureCall = std::int32_t(PELLAM_CALL*)(void);
using LastErrorCall = std::int32_t(PELLAM_CALL*)(char*, std::int32_t);
using SetConnectionCall = std::int32_t(PELLAM_CALL*)(const char*);
using SetLogCall = std::int32_t(PELLAM_CALL*)(std::int32_t, pellam_log_callback, void*);

#ifdef _WIN32
HMODULE link_module() { return ::GetModuleHandleA("Pellam.DLL"); }

template <class Call>
Call lookup(const char* name) {
    const HMODULE module = link_module();
    if (!module) return nullptr;
    return reinterpret_cast<Call>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

std::string module_file() {
    std::array<char, MAX_PATH> path{};
    const HMODULE module = link_module();
    const DWORD size = module ? ::GetModuleFileNameA(module, path.data(), static_cast<DWORD>(path.size())) : 0;
    return std::string(path.data(), size);
}
#else
template <class Call>
Call lookup(const char* name) {
    return reinterpret_cast<Call>(::dlsym(RTLD_DEFAULT, name));
}

std::string module_file() {
    Dl_info info{};
    void* operation = ::dlsym(RTLD_DEFAULT, "link_init");
    if (!operation || ::dladdr(operation, &info) == 0 || !info.dli_fname) return {};
    return info.dli_fname;
}
#endif

}  // namespace

LinkLibrary library() {
    LinkLibrary found;
    found.file = module_file();
    if (const auto version = lookup<VersionCall>("pellam_version")) {
        const char* text = version();
        if (text) found.version = text;
    }
    return found;
}

OpenFailure open_failure() {
    const auto call = lookup<OpenFailureCall>("pellam_open_failure");
    if (!call) return OpenFailure::unknown;
    switch (call()) {
        case PELLAM_OPEN_BAD_CONNECTION:
            return OpenFailure::bad_connection;
        case PELLAM_OPEN_UNREACHABLE:
            return OpenFailure::unreachable;
        default:
            return OpenFailure::unknown;
    }
}

std::string last_error() {
    const auto call = lookup<LastErrorCall>("pellam_last_error");
    if (!call) return {};
    std::array<char, 512> text{};
    const std::int32_t length = call(text.data(), static_cast<std::int32_t>(text.size()));
    if (length <= 0) return {};
    return std::string(text.data());
}

bool set_connection(std::string_view connection) {
    const auto call = lookup<SetConnectionCall>("pellam_set_connection");
    if (!call) return false;
    const std::string text(connection);
    return call(text.c_str()) == 0;
}

bool set_log(LogLevel level) {
    const auto call = lookup<SetLogCall>("pellam_set_log");
    return call && call(static_cast<std::int32_t>(level), nullptr, nullptr) == 0;
}

}  // namespace talvex::link
