# Packages made by CPack from the install components (cmake/Install.cmake): Debian packages
# where the build is for Linux, a zip for Windows builds. `cmake --preset package` configures a
# build for the Debian packages (prefix /usr, multiarch libdir); `bash scripts/package` makes and
# checks them.
include_guard(GLOBAL)

set(TALVEX_PACKAGE_CONTACT "TALVEX maintainers <maintainers@talvex.example.org>" CACHE STRING
    "The packages' Maintainer field")

set(CPACK_PACKAGE_NAME talvex)
set(CPACK_PACKAGE_VENDOR "The TALVEX developers")
set(CPACK_PACKAGE_CONTACT "${TALVEX_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_CHECKSUM SHA256)

# The packages, each from one install component: name, section and description (the first line
# is the synopsis).
set(talvex_deb_runtime libtalvex1)
set(talvex_deb_development libtalvex-dev)
set(talvex_deb_tools talvex-tools)
set(talvex_deb_pcsc talvex-pcsc)
# CPack takes a package's first line as its synopsis and folds the rest; a blank line starts a
# new paragraph.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "contactless card reader library
libtalvex drives an ISO/IEC 14443-A contactless card reader through a USB
link library: card activation, MIFARE Classic authentication, block and
value operations, page cards, SHC1102 cards and ISO/IEC 14443-4 transport,
one command frame per call.

The package also holds libpellam, the link library, with an emulated reader
and emulated cards and drivers for readers on a serial port or behind a
serial-to-Ethernet server.")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "contactless card reader library - development files
The C header talvex.h, documented export by export, the link library's
header, the C++ client library with the card rules it builds on, the CMake
package (find_package(talvex)) and pkg-config files for building programs
against libtalvex.")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "contactless card reader tools
talvex scans, reads, dumps and restores contactless cards through libtalvex,
and talvex-emulator serves the emulated reader on a pseudo-terminal or a TCP
port for testing applications across a process boundary.")
set(CPACK_COMPONENT_PCSC_DESCRIPTION "contactless card reader driver for pcsc-lite
An IFD handler that makes the reader available to every PC/SC client through
pcscd, with the storage-card pseudo-APDUs and plain APDUs for ISO/IEC
14443-4 cards. The reader is named in a reader.conf.d entry, shipped as an
example in /usr/share/doc/talvex-pcsc/examples to copy into /etc/reader.conf.d
and fill in.")

if(WIN32)
  # One zip a Windows architecture, the release layout of cmake/WindowsRelease.cmake.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_SYSTEM_NAME win32)
  else()
    set(CPACK_SYSTEM_NAME win64)
  endif()
  set(CPACK_PACKAGE_FILE_NAME talvex-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENTS_ALL runtime development tools windows)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development tools pcsc)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
  # Dependencies worked out from the binaries; libtalvex itself, in another package of this set,
  # is found in the build tree and depended on by name below.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(same_runtime "${talvex_deb_runtime} (= ${PROJECT_VERSION})")
  foreach(component IN ITEMS runtime development tools pcsc)
    string(TOUPPER ${component} COMPONENT)
    set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${talvex_deb_${component}})
    set(CPACK_DEBIAN_${COMPONENT}_FILE_NAME DEB-DEFAULT)
  endforeach()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PCSC_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${same_runtime}")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${same_runtime}")
  set(CPACK_DEBIAN_PCSC_PACKAGE_DEPENDS "${same_runtime}")
  set(CPACK_DEBIAN_PCSC_PACKAGE_RECOMMENDS pcscd)
  # The loader's cache is refreshed through libc's trigger, as dpkg expects of a library package.
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/runtime/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/runtime/triggers)
  # What a program built against libtalvex needs of it, export by export, for dpkg-shlibdeps:
  # every name of exports/talvex.exports, each there since 1.5.0, the first version packaged.
  # dpkg-shlibdeps takes it before the shlibs file that CPack makes too, as debhelper has both.
  file(STRINGS ${PROJECT_SOURCE_DIR}/exports/talvex.exports exported REGEX "^[A-Za-z_]")
  set(symbols "libtalvex.so.${PROJECT_VERSION_MAJOR} ${talvex_deb_runtime} #MINVER#\n")
  string(APPEND symbols "* Build-Depends-Package: ${talvex_deb_development}\n")
  foreach(name IN LISTS exported)
    string(APPEND symbols " ${name}@Base 1.5.0\n")
  endforeach()
  # libpellam, in the same package, by the names of its module-definition file: the vendor's
  # four and this project's own calls.
  file(STRINGS ${PROJECT_SOURCE_DIR}/pellam/pellam.def link_exports REGEX "^  [a-z_]+ @[0-9]+")
  string(APPEND symbols "libpellam.so ${talvex_deb_runtime} #MINVER#\n")
  string(APPEND symbols "* Build-Depends-Package: ${talvex_deb_development}\n")
  foreach(line IN LISTS link_exports)
    string(REGEX REPLACE "^  ([a-z_]+) .*" "\\1" name "${line}")
    # pellam_set_log is new after 1.5.0.
    if(name STREQUAL "pellam_set_log")
      string(APPEND symbols " ${name}@Base ${PROJECT_VERSION}\n")
    else()
      string(APPEND symbols " ${name}@Base 1.5.0\n")
    endif()
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/runtime/symbols "${symbols}")
  list(APPEND CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/runtime/symbols)
  # Multi-Arch: same for the library and its development files, whose files are the same on
  # every architecture or in the architecture's own folder (the C# config names the libraries
  # without their folder for this reason). CPack has no field for it; the script adds it.
  set(TALVEX_DEB_MULTIARCH_SAME ${talvex_deb_runtime} ${talvex_deb_development})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/multiarch.cmake.in ${PROJECT_BINARY_DIR}/packaging/multiarch.cmake
                 @ONLY)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/packaging/multiarch.cmake)

  if(TALVEX_DEBIAN_DOCS)
    # Every Debian package carries /usr/share/doc/PACKAGE/copyright and a changelog there.
    find_program(TALVEX_GZIP gzip REQUIRED)
    file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
    string(REGEX REPLACE "\n\n" "\n.\n" license_text "${license_text}")
    string(REGEX REPLACE "\n([^\n])" "\n \\1" license_text "${license_text}")
    # The changelog entry is dated as the release in CHANGELOG.md.
    file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md release_heading
         REGEX "^## \\[${PROJECT_VERSION}\\] - [0-9-]+$")
    string(REGEX REPLACE ".* - " "" release_date "${release_heading}")
    execute_process(COMMAND date -u -R -d "${release_date} 00:00:00" OUTPUT_VARIABLE TALVEX_RELEASE_DATE
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE date_failed)
    if(date_failed OR NOT release_date)
      message(FATAL_ERROR "CHANGELOG.md has no dated section for ${PROJECT_VERSION}")
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
    foreach(component IN ITEMS runtime development tools pcsc)
      set(package ${talvex_deb_${component}})
      set(folder ${PROJECT_BINARY_DIR}/packaging/${package})
      configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${folder}/changelog @ONLY)
      execute_process(COMMAND ${TALVEX_GZIP} -9nf ${folder}/changelog RESULT_VARIABLE gzip_failed)
      if(gzip_failed)
        message(FATAL_ERROR "gzip ${folder}/changelog failed")
      endif()
      install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright ${folder}/changelog.gz
              DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
    endforeach()
  endif()
endif()

include(CPack)
