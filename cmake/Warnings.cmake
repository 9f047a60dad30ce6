# One warning set for every target of the project; applied through talvex_warnings.
add_library(talvex_warnings INTERFACE)
if(MSVC)
  target_compile_options(talvex_warnings INTERFACE /W4)
else()
  target_compile_options(talvex_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wcast-qual
    -Wformat=2 -Wundef -Wnull-dereference)
endif()
