// The floor for the tool's start-up: a C++ program linked with the libraries the tool links,
// which prints one line through fmt, as `talvex --version` does.
#include <fmt/format.h>
#include <talvex.h>

int main() {
    char version[8] = {};
    TALVEX_GetDllVer(version);
    fmt::print("hello {}\n", version);
    return 0;
}
