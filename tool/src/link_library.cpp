#include "link_library.hpp"

#include <array>
#include <cstdint>

#include <pellam.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace talvex_tool {

namespace {

using VersionCall = const char*(PELLAM_CALL*)(void);
using OpenFailureCall = std::int32_t(PELLAM_CALL*)(void);
using LastErrorCall = std::int32_t(PELLAM_CALL*)(char*, std::int32_t);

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

LinkLibrary link_library() {
    LinkLibrary library;
    library.file = module_file();
    if (const auto version = lookup<VersionCall>("pellam_version")) {
        const char* text = version();
        if (text) library.version = text;
    }
    return library;
}

OpenFailure link_open_failure() {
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

std::string link_last_error() {
    const auto call = lookup<LastErrorCall>("pellam_last_error");
    if (!call) return {};
    std::array<char, 512> text{};
    const std::int32_t length = call(text.data(), static_cast<std::int32_t>(text.size()));
    if (length <= 0) return {};
    return std::string(text.data());
}

}  // namespace talvex_tool
