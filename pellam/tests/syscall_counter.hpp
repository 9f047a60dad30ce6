// Counts the system calls a thread makes on descriptors: the calls a link makes go through
// read, recv, write, send, poll, tcflush and ioctl, whose definitions here take the C library's place
// for the whole process (the dynamic linker finds the executable's first) and make the system
// call themselves. Only the calls of a thread inside a Counting scope are counted, so a far end
// served by another thread is left out.
#pragma once

namespace syscall_counter {

struct Counts {
    long reads = 0, writes = 0, polls = 0, flushes = 0, controls = 0;
    long total() const noexcept { return reads + writes + polls + flushes + controls; }
};

class Counting {
  public:
    Counting() noexcept;
    ~Counting();
    Counting(const Counting&) = delete;
    Counting& operator=(const Counting&) = delete;
    const Counts& counts() const noexcept { return counts_; }

  private:
    Counts counts_;
};

}  // namespace syscall_counter
