# What a Windows developer gets in the release zip beyond the DLLs, programs and headers that
# cmake/Install.cmake installs: the module-definition files, import libraries for MSVC made from
# them (beside mingw's libTALVEX.dll.a), the C# declarations and a note on the vendor's
# Pellam.DLL. Component "windows".
include_guard(GLOBAL)

function(talvex_msvc_import_library target def_file)
  find_program(TALVEX_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
  if(NOT TALVEX_LLVM_DLLTOOL)
    message(STATUS "llvm-dlltool not found: the release has no MSVC import library for ${target}")
    return()
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # 32-bit callers reference the __stdcall names (_TALVEX_init@0); the DLL exports them plain.
    set(machine -m i386 -k)
  else()
    set(machine -m i386:x86-64)
  endif()
  get_target_property(output_name ${target} OUTPUT_NAME)
  set(library ${CMAKE_CURRENT_BINARY_DIR}/msvc/${output_name}.lib)
  add_custom_command(OUTPUT ${library}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/msvc
    COMMAND ${TALVEX_LLVM_DLLTOOL} ${machine} -d ${def_file} -l ${library}
    DEPENDS ${target} VERBATIM)
  add_custom_target(${target}_msvc_import_library ALL DEPENDS ${library})
  install(FILES ${library} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT windows)
endfunction()

function(talvex_install_windows_release)
  if(NOT WIN32)
    return()
  endif()
  # The .def that names each DLL's exports: plain names for TALVEX.dll, ordinals for Pellam.DLL.
  install(FILES ${PROJECT_BINARY_DIR}/src/talvex.def DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME TALVEX.def
          COMPONENT windows)
  install(FILES ${PROJECT_SOURCE_DIR}/pellam/pellam.def DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME Pellam.def
          COMPONENT windows)
  if(MINGW AND CMAKE_SIZEOF_VOID_P EQUAL 4)
    talvex_msvc_import_library(talvex ${PROJECT_BINARY_DIR}/src/talvex-decorated.def)
    talvex_msvc_import_library(pellam ${PROJECT_BINARY_DIR}/pellam/pellam-decorated.def)
  elseif(MINGW)
    talvex_msvc_import_library(talvex ${PROJECT_BINARY_DIR}/src/talvex.def)
    talvex_msvc_import_library(pellam ${PROJECT_SOURCE_DIR}/pellam/pellam.def)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/csharp/Talvex.cs ${PROJECT_SOURCE_DIR}/bindings/csharp/Reader.cs
                ${PROJECT_SOURCE_DIR}/bindings/csharp/CardModel.g.cs DESTINATION csharp COMPONENT windows)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/windows/README.txt ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .
          COMPONENT windows)
endfunction()
