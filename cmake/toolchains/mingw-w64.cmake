# Cross-compiles for Windows with mingw-w64. Included by the per-architecture toolchain files,
# which set TALVEX_MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Windows)

# The posix thread model: libstdc++ 12 of the win32 model has no std::this_thread::sleep_for and
# no std::thread. Its winpthread goes into each binary with the rest of the runtime (-static
# below), so nothing but system DLLs is needed next to TALVEX.dll.
find_program(CMAKE_C_COMPILER NAMES ${TALVEX_MINGW_TRIPLE}-gcc-posix ${TALVEX_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${TALVEX_MINGW_TRIPLE}-g++-posix ${TALVEX_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${TALVEX_MINGW_TRIPLE}-windres REQUIRED)
find_program(TALVEX_MINGW_DLLTOOL NAMES ${TALVEX_MINGW_TRIPLE}-dlltool REQUIRED)
find_program(TALVEX_MINGW_OBJDUMP NAMES ${TALVEX_MINGW_TRIPLE}-objdump REQUIRED)
find_program(TALVEX_MINGW_OBJCOPY NAMES ${TALVEX_MINGW_TRIPLE}-objcopy REQUIRED)

# Libraries and headers of the target only; programs from the build machine.
get_filename_component(_talvex_mingw_bin "${CMAKE_C_COMPILER}" DIRECTORY)
get_filename_component(_talvex_mingw_root "${_talvex_mingw_bin}/../${TALVEX_MINGW_TRIPLE}" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH "${_talvex_mingw_root}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine when it is there; ctest and test discovery go through it.
find_program(TALVEX_WINE NAMES wine)
if(TALVEX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TALVEX_WINE}")
endif()
