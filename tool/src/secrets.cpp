#include "secrets.hpp"

#include <cstring>
#include <string_view>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace talvex_tool {

void wipe(void* data, std::size_t size) noexcept {
    auto* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

void hold_secrets() noexcept {
#ifdef __linux__
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

bool holding_secrets() noexcept {
#ifdef __linux__
    return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
#else
    return false;
#endif
}

bool is_key_option(std::string_view name) noexcept {
    return name == "-k" || name == "--key" || name == "--new-key-a" || name == "--new-key-b" || name == "--shc-key";
}

void hide_key_arguments(int argc, char** argv) noexcept {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const auto equals = argument.find('=');
        if (equals != std::string_view::npos && is_key_option(argument.substr(0, equals))) {
            std::memset(argv[i] + equals + 1, 'x', argument.size() - equals - 1);
        } else if (argument.size() > 2 && argument.starts_with("-k")) {  // "-kKEY"
            std::memset(argv[i] + 2, 'x', argument.size() - 2);
        } else if (is_key_option(argument) && i + 1 < argc) {
            ++i;
            std::memset(argv[i], 'x', std::strlen(argv[i]));
        }
    }
}

}  // namespace talvex_tool
