// Counts the calls that allocate (malloc, calloc, realloc, operator new) made by the whole
// process: the counting functions take the place of the C library's, which stays reachable
// under its __libc_ names (GNU C library only). Linked into a benchmark, they count its own
// process; built as a module and preloaded (LD_PRELOAD), they count another program's and, when
// TALVEX_ALLOC_COUNT_FILE names a file, write the total there as the program exits.
#pragma once

namespace alloc_counter {

// Allocating calls since the process started.
long count() noexcept;

}  // namespace alloc_counter
