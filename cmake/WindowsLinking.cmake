# How the two DLLs get their export tables and how TALVEX.dll imports the link library.
include_guard(GLOBAL)

# 32-bit __stdcall functions carry their argument size in the symbol (_name@N) while the DLLs
# export plain names. MSVC's linker matches a plain .def name to the decorated symbol and makes
# an import library that callers of the decorated names link against. GNU ld does not, so there
# the .def is rewritten from the compiled objects to the decorated names, the link drops the
# decoration again (--kill-at) and dlltool makes the import library: plain names in the DLL,
# decorated names in its import library.

# Gives a DLL target the exports of a module-definition file.
function(talvex_dll_exports target def_file)
  if(NOT (MINGW AND CMAKE_SIZEOF_VOID_P EQUAL 4))
    target_sources(${target} PRIVATE ${def_file})
    return()
  endif()
  set(objects_file "${CMAKE_CURRENT_BINARY_DIR}/${target}.objects")
  set(decorated "${CMAKE_CURRENT_BINARY_DIR}/${target}-decorated.def")
  file(GENERATE OUTPUT ${objects_file} CONTENT "$<JOIN:$<TARGET_OBJECTS:${target}>,\n>\n")
  find_program(TALVEX_NM NAMES ${TALVEX_MINGW_TRIPLE}-nm nm REQUIRED)
  add_custom_command(TARGET ${target} PRE_LINK
    COMMAND ${CMAKE_COMMAND} -DNM=${TALVEX_NM} -DDEF_IN=${def_file} -DOBJECTS=${objects_file}
            -DDEF_OUT=${decorated} -P ${PROJECT_SOURCE_DIR}/cmake/decorate_def.cmake
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    VERBATIM)
  target_link_options(${target} PRIVATE ${decorated} "LINKER:--kill-at")
  # ld's own import library follows --kill-at and loses the decoration callers link against;
  # dlltool's keeps it and imports the plain names.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${TALVEX_MINGW_DLLTOOL} --kill-at --input-def ${decorated}
            --dllname $<TARGET_FILE_NAME:${target}> --output-lib $<TARGET_LINKER_FILE:${target}>
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${def_file})
endfunction()

# The link library's four operations, imported by ordinal alone, so that any Pellam.DLL with the
# vendor's ordinals serves, whatever names it exports. The import library is made from a .def
# with ordinals and no names; the argument sizes are those of pellam.h.
function(talvex_pellam_ordinal_import target)
  set(operations "link_read 2 12" "link_write 4 12" "link_init 5 0" "link_reset 6 0")
  set(def "LIBRARY Pellam.DLL\nEXPORTS\n")
  foreach(operation IN LISTS operations)
    separate_arguments(fields UNIX_COMMAND "${operation}")
    list(GET fields 0 name)
    list(GET fields 1 ordinal)
    list(GET fields 2 size)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      string(APPEND def "  ${name}@${size} @${ordinal} NONAME\n")
    else()
      string(APPEND def "  ${name} @${ordinal} NONAME\n")
    endif()
  endforeach()
  set(def_file "${CMAKE_CURRENT_BINARY_DIR}/pellam-ordinals.def")
  file(CONFIGURE OUTPUT ${def_file} CONTENT "${def}")

  if(MSVC)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      set(machine X86)
    else()
      set(machine X64)
    endif()
    set(import_lib "${CMAKE_CURRENT_BINARY_DIR}/pellam-ordinals.lib")
    add_custom_command(OUTPUT ${import_lib}
      COMMAND ${CMAKE_AR} /nologo /def:${def_file} /machine:${machine} /out:${import_lib}
      DEPENDS ${def_file} VERBATIM)
  else()
    set(import_lib "${CMAKE_CURRENT_BINARY_DIR}/libpellam-ordinals.a")
    add_custom_command(OUTPUT ${import_lib}
      COMMAND ${TALVEX_MINGW_DLLTOOL} --input-def ${def_file} --output-lib ${import_lib}
      DEPENDS ${def_file} VERBATIM)
  endif()
  add_custom_target(${target}_import_library DEPENDS ${import_lib})
  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE ${import_lib} pellam_interface)
  add_dependencies(${target} ${target}_import_library)
endfunction()
