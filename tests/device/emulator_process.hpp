// Programs run by the tests, bounded in time. talvex-emulator as a child process of a test: started with its arguments,
// the device it prints read back, and killed or stopped on request. It never outlives the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace device_test {

struct ProgramResult {
    int status = -1;  // the exit status; -1 when it was killed or did not finish in time
    std::string output;
};

// Runs a program to its end, killing it once timeout has passed; what it wrote on stdout.
ProgramResult run_program(const std::vector<std::string>& words, std::chrono::milliseconds timeout);

class EmulatorProcess {
  public:
    explicit EmulatorProcess(const std::vector<std::string>& arguments);
    ~EmulatorProcess();
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    // The line it printed: a pseudo-terminal's path, or 127.0.0.1:PORT.
    const std::string& device() const { return device_; }
    pid_t pid() const { return pid_; }

    // Kills it at once, as a crash would, and waits for it to go.
    void kill_now();
    // Sends the signal and waits (a few seconds at most) for it to exit; its exit status, or -1
    // when it was killed by a signal or did not exit in time.
    int stop(int signal);

  private:
    pid_t pid_ = -1;
    std::string device_;
};

}  // namespace device_test
