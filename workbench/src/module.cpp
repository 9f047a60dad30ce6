#include "module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "workbench/workbench.hpp"

#ifndef TALVEX_HTTP_MODULE_PATH
#error "TALVEX_HTTP_MODULE_PATH: the module's path relative to the program's folder"
#endif

namespace workbench {

namespace {

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const noexcept { return fd_; }

  private:
    int fd_;
};

const talvex_http_module* load() {
    std::error_code failed;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", failed);
    struct stat self {};
    if (failed || ::stat("/proc/self/exe", &self) != 0)
        throw std::runtime_error("`talvex ui` cannot find the tool's own file in /proc/self/exe");
    const std::string path = module_path(program).string();

    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT)
            throw std::runtime_error("`talvex ui` needs its HTTP server, " + path +
                                     ", which is missing: install it with the tool (the talvex-tools package, or "
                                     "the talvex_workbench_http target of a build)");
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    }
    struct stat found {};
    if (::fstat(file.get(), &found) != 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    if (const auto why = module_refusal(found, self.st_uid))
        throw std::runtime_error("`talvex ui` will not load " + path + ": " + *why);

    // Loaded through the descriptor checked above, not by its name again.
    const std::string opened = "/proc/self/fd/" + std::to_string(file.get());
    void* handle = ::dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        throw std::runtime_error("cannot load " + path + ": " + (why ? why : "unknown error"));
    }
    const auto entry = reinterpret_cast<talvex_http_module_entry_call>(::dlsym(handle, TALVEX_HTTP_MODULE_ENTRY));
    const talvex_http_module* table = entry ? entry(TALVEX_HTTP_MODULE_ABI) : nullptr;
    if (!table || table->abi != TALVEX_HTTP_MODULE_ABI || table->size < sizeof(talvex_http_module) || !table->create ||
        !table->port || !table->serve || !table->stop || !table->destroy) {
        ::dlclose(handle);
        throw std::runtime_error(path + " is not the workbench's HTTP server that this tool speaks to");
    }
    // Never unloaded: its threads and tables live as long as the process.
    return table;
}

}  // namespace

std::filesystem::path module_path(const std::filesystem::path& program) {
    return (program.parent_path() / TALVEX_HTTP_MODULE_PATH).lexically_normal();
}

std::optional<std::string> module_refusal(const struct stat& file, uid_t tool_owner) {
    if (!S_ISREG(file.st_mode)) return "it is not a regular file";
    if ((file.st_mode & S_IWOTH) != 0) return "any user may write to it";
    if (file.st_uid != 0 && file.st_uid != tool_owner)
        return "it belongs to user " + std::to_string(file.st_uid) + ", neither root nor the owner of the tool";
    return std::nullopt;
}

const talvex_http_module& http_module() {
    static std::mutex loading;
    static const talvex_http_module* loaded = nullptr;
    const std::lock_guard lock(loading);
    if (!loaded) loaded = load();
    return *loaded;
}

void load_http_server() { (void)http_module(); }

}  // namespace workbench
