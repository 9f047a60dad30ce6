// The switch of the fsync seam (fault_fsync.cpp).
#pragma once

#include <atomic>

namespace cardimage::test {

// While true, fsync of a folder fails with EIO; every other fsync does what it always does.
extern std::atomic<bool> fail_folder_fsync;

}  // namespace cardimage::test
