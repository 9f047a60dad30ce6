# What a cross build takes from the build machine: GoogleTest built from its sources for the
# target, and header-only packages seen through a folder that holds nothing else, so that the
# build machine's own C library headers never shadow the target's.

if(TALVEX_BUILD_TESTS)
  # Debian's googletest package installs the sources there.
  set(TALVEX_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources, built for the target")
  if(NOT EXISTS "${TALVEX_GTEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest sources not found in TALVEX_GTEST_SOURCE_DIR (${TALVEX_GTEST_SOURCE_DIR})")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory("${TALVEX_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  foreach(name IN ITEMS gtest gtest_main gmock gmock_main)
    if(TARGET ${name} AND NOT TARGET GTest::${name})
      add_library(GTest::${name} ALIAS ${name})
    endif()
  endforeach()
endif()

# Header-only packages: find_package() in the project's own CMake files finds these first.
# Extra arguments are compile definitions the package needs to be used from its headers alone.
function(talvex_cross_header_package package header_dir target)
  find_path(_talvex_host_include "${header_dir}" PATHS /usr/include /usr/local/include
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT _talvex_host_include)
    return()
  endif()
  set(staged "${CMAKE_BINARY_DIR}/host-headers/${package}")
  file(COPY "${_talvex_host_include}/${header_dir}" DESTINATION "${staged}")
  unset(_talvex_host_include CACHE)
  string(TOLOWER "${package}" name)
  file(WRITE "${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${name}-config.cmake"
       "if(NOT TARGET ${target})\n"
       "  add_library(${target} INTERFACE IMPORTED)\n"
       "  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"${staged}\"\n"
       "                        INTERFACE_COMPILE_DEFINITIONS \"${ARGN}\")\n"
       "endif()\n")
  file(WRITE "${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${name}-config-version.cmake"
       "set(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
endfunction()

talvex_cross_header_package(nlohmann_json nlohmann nlohmann_json::nlohmann_json)
talvex_cross_header_package(CLI11 CLI CLI11::CLI11)
# The build machine's libfmt is of no use to the target; its headers hold the whole library.
talvex_cross_header_package(fmt fmt fmt::fmt FMT_HEADER_ONLY=1)
