#include "emulator_process.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace device_test {

namespace {

// Waits for the child to exit, at most timeout; its wait status, or none when it did not.
bool reap(pid_t pid, std::chrono::milliseconds timeout, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return true;
        if (done < 0 || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Starts the program with its standard output on a pipe; the pipe's reading end.
int spawn(std::vector<std::string> words, pid_t& pid) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addclose(&actions, out[0]);
    const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (failed) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + words[0]);
    }
    return out[0];
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& words, std::chrono::milliseconds timeout) {
    pid_t pid = -1;
    const int out = spawn(words, pid);
    ProgramResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[512];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{out, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1) break;
        const auto got = ::read(out, chunk, sizeof chunk);
        if (got <= 0) break;
        result.output.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(out);
    int status = 0;
    const auto wait_left =
        std::max(std::chrono::milliseconds(0),
                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!reap(pid, wait_left, status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return result;  // status stays -1: it did not finish in time
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

EmulatorProcess::EmulatorProcess(const std::vector<std::string>& arguments) {
    std::vector<std::string> words{TALVEX_EMULATOR};
    words.insert(words.end(), arguments.begin(), arguments.end());
    const int out = spawn(words, pid_);
    // The first line names the device; it comes once the device is ready.
    char c = 0;
    pollfd entry{out, POLLIN, 0};
    while (::poll(&entry, 1, 5000) == 1 && ::read(out, &c, 1) == 1 && c != '\n') device_ += c;
    ::close(out);
    if (c != '\n') {
        kill_now();
        throw std::runtime_error("talvex-emulator named no device");
    }
}

EmulatorProcess::~EmulatorProcess() { kill_now(); }

void EmulatorProcess::kill_now() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

int EmulatorProcess::stop(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    if (!reap(pid_, std::chrono::seconds(5), status)) {
        kill_now();
        return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace device_test
