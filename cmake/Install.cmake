# What `cmake --install` puts where, with GNUInstallDirs, and the CMake package and pkg-config
# files that let other builds find it. Included last by the top-level CMakeLists.txt, once every
# target exists. Adding a product is one call below:
#   talvex_install_library(TARGET [EXPORT_NAME NAME] [HEADERS FILE...] [HEADER_DIRS DIR...]
#                          [PKG_CONFIG NAME DESCRIPTION TEXT [REQUIRES PKG...] [LIBS LIB...]])
#   talvex_install_program(TARGET [COMPONENT COMPONENT])
#   talvex_install_module(TARGET)
# Generated files of other folders (man pages, shell completions) are installed from the global
# properties TALVEX_MAN_PAGES (section-1 pages) and TALVEX_COMPLETIONS_BASH, _ZSH and _FISH:
#   set_property(GLOBAL APPEND PROPERTY TALVEX_MAN_PAGES ${CMAKE_CURRENT_BINARY_DIR}/talvex.1)
# Components, as the packages split them: runtime (the libraries), development (headers, import
# and link-time files, CMake and pkg-config files), tools (programs, man pages, completions) and
# pcsc (the PC/SC driver).
include_guard(GLOBAL)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TALVEX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/talvex CACHE STRING
    "Where the CMake package files go, relative to the prefix")
# pcsc-lite loads serial drivers named in /etc/reader.conf.d from its driver folder
# (`pkg-config --variable=usbdropdir libpcsclite`, /usr/lib/pcsc/drivers on Debian).
set(TALVEX_INSTALL_PCSC_DRIVERDIR lib/pcsc/drivers/serial CACHE STRING
    "Where the PC/SC driver goes, relative to the prefix")
# A program or driver in a prefix of its own finds the libraries of that prefix through a
# RUNPATH relative to itself. A system package turns this off: there the loader finds them.
# The example reader.conf.d entry, in the PC/SC package's documentation.
set(TALVEX_INSTALL_PCSC_EXAMPLEDIR ${CMAKE_INSTALL_DATADIR}/doc/talvex-pcsc/examples/reader.conf.d)
option(TALVEX_INSTALL_RELATIVE_RUNPATH "Installed programs look for the libraries of their own prefix" ON)
# What a Debian package carries besides: each package's copyright and changelog, man pages
# compressed (the `package` preset; cmake/Packaging.cmake).
option(TALVEX_DEBIAN_DOCS "Install the files in the form and places that Debian packages need" OFF)

set(talvex_export_set talvex-targets)

function(talvex_full_path out relative)
  if(IS_ABSOLUTE "${relative}")
    set(${out} "${relative}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${relative}" PARENT_SCOPE)
  endif()
endfunction()

# The RUNPATH of the installed file. Where the build tree's files would need another one, CMake
# edits it in at install time, and to make room it ends the build tree's RUNPATH with an empty
# entry, which the loader reads as the current directory: a program or library of the build tree
# would take the C++ runtime from wherever it is run. A RUNPATH relative to the file that finds
# the same libraries in the build tree as installed is used in both, and nothing is edited (the
# PC/SC driver's way up from its folder, in the build tree, ends inside the source checkout).
function(talvex_set_install_runpath target runpath)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(works_in_build_tree "$ORIGIN/../lib")
  else()
    set(works_in_build_tree "$ORIGIN")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${runpath}")
  set(first "")
  if(runpath)
    list(GET runpath 0 first)
  endif()
  if(first STREQUAL works_in_build_tree)
    set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
  endif()
endfunction()

# The RUNPATH an installed file in `destination` needs to find libraries installed in the libdir.
function(talvex_runpath_to_libdir out destination)
  set(paths "$ORIGIN")
  if(TALVEX_INSTALL_RELATIVE_RUNPATH)
    talvex_full_path(from "${destination}")
    file(RELATIVE_PATH to_libdir "${from}" "${CMAKE_INSTALL_FULL_LIBDIR}")
    string(REGEX REPLACE "/$" "" to_libdir "${to_libdir}")
    if(to_libdir)
      list(APPEND paths "$ORIGIN/${to_libdir}")
    endif()
  endif()
  set(${out} "${paths}" PARENT_SCOPE)
endfunction()

# A pkg-config file for one library, with the prefix that the package was installed into.
# Relocatable (paths from ${pcfiledir}) unless TALVEX_INSTALL_RELATIVE_RUNPATH is off, as for the
# Debian packages: there the prefix is written as it is, so that pkg-config gives clean paths
# (none under /usr/include at all, which the compiler searches by itself).
function(talvex_pkg_config target name description requires more_libraries cflags)
  set(pc_requires "${requires}")
  set(pc_name "${name}")
  set(pc_description "${description}")
  set(pc_cflags "${cflags}")
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  set(pc_libraries "-l${output_name}")
  foreach(library IN LISTS more_libraries)
    string(APPEND pc_libraries " -l${library}")
  endforeach()
  file(RELATIVE_PATH pc_libdir "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  file(RELATIVE_PATH pc_includedir "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
  if(TALVEX_INSTALL_RELATIVE_RUNPATH)
    # The prefix is two folders above ${pcfiledir} (LIBDIR/pkgconfig).
    file(RELATIVE_PATH pc_to_prefix "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
    string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
    set(pc_prefix "\${pcfiledir}/${pc_to_prefix}")
  else()
    set(pc_prefix "${CMAKE_INSTALL_PREFIX}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/talvex.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endfunction()

# Targets that only the build itself uses (the warning set): a static library that links them
# privately hands them on as $<LINK_ONLY:...>, which an installed package must not ask for.
set(talvex_build_only_targets talvex_warnings)

function(talvex_drop_build_only_dependencies target)
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  if(NOT interface)
    return()
  endif()
  foreach(build_only IN LISTS talvex_build_only_targets)
    list(TRANSFORM interface REPLACE "^\\$<LINK_ONLY:${build_only}>$" "$<BUILD_INTERFACE:$<LINK_ONLY:${build_only}>>")
  endforeach()
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${interface}")
endfunction()

function(talvex_install_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "EXPORT_NAME;PKG_CONFIG;DESCRIPTION"
                        "HEADERS;HEADER_DIRS;REQUIRES;LIBS;CFLAGS")
  if(NOT TARGET ${target})
    return()
  endif()
  if(arg_EXPORT_NAME)
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${arg_EXPORT_NAME})
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    talvex_drop_build_only_dependencies(${target})
  endif()
  if(type STREQUAL "SHARED_LIBRARY" AND NOT WIN32)
    # A library in the libdir finds the others beside itself, the link library first of all.
    talvex_set_install_runpath(${target} "$ORIGIN")
  endif()
  install(TARGETS ${target} EXPORT ${talvex_export_set}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  if(arg_HEADERS)
    install(FILES ${arg_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
  endif()
  foreach(dir IN LISTS arg_HEADER_DIRS)
    install(DIRECTORY ${dir} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
  endforeach()
  if(arg_PKG_CONFIG)
    talvex_pkg_config(${target} ${arg_PKG_CONFIG} "${arg_DESCRIPTION}" "${arg_REQUIRES}" "${arg_LIBS}"
                      "${arg_CFLAGS}")
  endif()
endfunction()

function(talvex_install_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
  if(NOT TARGET ${target})
    return()
  endif()
  if(NOT arg_COMPONENT)
    set(arg_COMPONENT tools)
  endif()
  if(NOT WIN32)
    talvex_runpath_to_libdir(runpath ${CMAKE_INSTALL_BINDIR})
    list(REMOVE_ITEM runpath "$ORIGIN")
    talvex_set_install_runpath(${target} "${runpath}")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${arg_COMPONENT})
endfunction()

# A module that a program loads at run time (the workbench's HTTP server): into the private
# folder TALVEX_INSTALL_MODULEDIR, where the program looks for it relative to itself, in the
# tools' package. Not a library of the loader's path, so no soname and no link.
function(talvex_install_module target)
  if(TARGET ${target})
    install(TARGETS ${target} LIBRARY DESTINATION ${TALVEX_INSTALL_MODULEDIR} COMPONENT tools
            PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endfunction()

# The PC/SC driver, and its reader.conf.d entry as an example in the documentation: pcscd reads
# every file in /etc/reader.conf.d and will not start while one names a driver that is gone, so
# the entry is the user's to copy there (pcsc/README.md), not a file of the package that would
# outlive the driver. It names the driver by its absolute path, so it is written at install
# time, for the prefix installed into; it is commented out, as only the user knows which port
# the reader is on.
function(talvex_install_pcsc_driver target)
  if(NOT TARGET ${target} OR WIN32)
    return()
  endif()
  talvex_runpath_to_libdir(runpath ${TALVEX_INSTALL_PCSC_DRIVERDIR})
  talvex_set_install_runpath(${target} "${runpath}")
  install(TARGETS ${target} LIBRARY DESTINATION ${TALVEX_INSTALL_PCSC_DRIVERDIR} COMPONENT pcsc)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/pcsc/install_reader_conf.cmake CONTENT "
# file(INSTALL) puts DESTDIR in front by itself.
set(conf_dir \"\${CMAKE_INSTALL_PREFIX}/${TALVEX_INSTALL_PCSC_EXAMPLEDIR}\")
set(TALVEX_PCSC_DRIVER_PATH \"\${CMAKE_INSTALL_PREFIX}/${TALVEX_INSTALL_PCSC_DRIVERDIR}/$<TARGET_FILE_NAME:${target}>\")
# A folder of this installation's own: installs into two prefixes may run at once.
string(RANDOM LENGTH 12 staging)
set(staging ${PROJECT_BINARY_DIR}/pcsc/reader.conf.d/\${staging})
configure_file(${PROJECT_SOURCE_DIR}/pcsc/reader.conf.in \${staging}/talvex @ONLY)
file(INSTALL \${staging}/talvex DESTINATION \"\${conf_dir}\"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE_RECURSE \${staging})
")
  install(SCRIPT ${PROJECT_BINARY_DIR}/pcsc/install_reader_conf.cmake COMPONENT pcsc)
endfunction()

# Debian installs man pages compressed with gzip -9n (TALVEX_DEBIAN_DOCS, cmake/Packaging.cmake).
# Compressed at install time: the pages are made by other folders' commands.
function(talvex_install_compressed_man_pages pages)
  find_program(TALVEX_GZIP gzip REQUIRED)
  foreach(page IN LISTS pages)
    get_filename_component(name ${page} NAME)
    install(CODE "
      set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1\")
      file(MAKE_DIRECTORY \"\${dir}\")
      message(STATUS \"Installing: \${dir}/${name}.gz\")
      execute_process(COMMAND ${TALVEX_GZIP} -9n -c ${page} OUTPUT_FILE \"\${dir}/${name}.gz\"
                      RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR \"gzip ${page} failed\")
      endif()" COMPONENT tools)
  endforeach()
endfunction()

function(talvex_install_generated_files)
  get_property(man_pages GLOBAL PROPERTY TALVEX_MAN_PAGES)
  if(man_pages AND TALVEX_DEBIAN_DOCS)
    talvex_install_compressed_man_pages("${man_pages}")
  elseif(man_pages)
    install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
  set(bash_dir ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  set(zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  set(fish_dir ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
  foreach(shell IN ITEMS bash zsh fish)
    string(TOUPPER ${shell} SHELL)
    get_property(completions GLOBAL PROPERTY TALVEX_COMPLETIONS_${SHELL})
    if(completions)
      install(FILES ${completions} DESTINATION ${${shell}_dir} COMPONENT tools)
    endif()
  endforeach()
endfunction()

# The CMake package: find_package(talvex) gives the exported targets as talvex::NAME.
function(talvex_install_package)
  install(EXPORT ${talvex_export_set} NAMESPACE talvex:: FILE talvexTargets.cmake
          DESTINATION ${TALVEX_INSTALL_CMAKEDIR} COMPONENT development)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/talvexConfig.cmake.in
    ${PROJECT_BINARY_DIR}/cmake/talvexConfig.cmake INSTALL_DESTINATION ${TALVEX_INSTALL_CMAKEDIR})
  # One soname per major version: a consumer built against 1.x runs with any later 1.y.
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/talvexConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/cmake/talvexConfig.cmake ${PROJECT_BINARY_DIR}/cmake/talvexConfigVersion.cmake
          DESTINATION ${TALVEX_INSTALL_CMAKEDIR} COMPONENT development)
endfunction()

# The C# files a .NET or Mono program compiles in, and the config Mono needs to find the
# libraries: written at install time, so that it names the libraries of the prefix installed to,
# by their full paths; for the packages (TALVEX_INSTALL_RELATIVE_RUNPATH off) by their names,
# which the system loader finds, so that the file is the same on every architecture.
function(talvex_install_csharp)
  set(dir ${CMAKE_INSTALL_DATADIR}/talvex/csharp)
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/csharp/Talvex.cs ${PROJECT_SOURCE_DIR}/bindings/csharp/Reader.cs
                ${PROJECT_SOURCE_DIR}/bindings/csharp/CardModel.g.cs DESTINATION ${dir} COMPONENT development)
  if(TALVEX_INSTALL_RELATIVE_RUNPATH)
    set(libdir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/")
  else()
    set(libdir "")
  endif()
  install(CODE "
    set(config \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/talvex.config\")
    message(STATUS \"Installing: \${config}\")
    file(WRITE \"\${config}\" \"<configuration>
  <dllmap dll=\\\"TALVEX.dll\\\" target=\\\"${libdir}$<TARGET_SONAME_FILE_NAME:talvex>\\\"/>
  <dllmap dll=\\\"Pellam.DLL\\\" target=\\\"${libdir}$<TARGET_FILE_NAME:pellam>\\\"/>
</configuration>
\")" COMPONENT development)
endfunction()
