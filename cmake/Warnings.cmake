# One warning set for every target of the project; applied through talvex_warnings.
add_library(talvex_warnings INTERFACE)
if(MSVC)
  target_compile_options(talvex_warnings INTERFACE /W4)
else()
  target_compile_options(talvex_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wcast-qual
    -Wformat=2 -Wundef -Wnull-dereference)
endif()

# The presets that scripts/test builds turn this on, so that a warning fails the test run; a plain
# build leaves it off, so that a newer compiler's new warnings do not stop someone building.
option(TALVEX_WERROR "Treat compiler warnings as errors in the project's own targets" OFF)
if(TALVEX_WERROR)
  if(MSVC)
    target_compile_options(talvex_warnings INTERFACE /WX)
  else()
    target_compile_options(talvex_warnings INTERFACE -Werror)
  endif()
endif()
