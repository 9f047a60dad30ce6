# Makes the Windows release zip with CPack, unpacks it elsewhere and uses it as a Windows developer
# would: a C program built from the zip's header against each of its import libraries (mingw's
# and the MSVC one made from the .def), run under Wine with the zip's two DLLs beside it, against
# the emulated reader of the zip's Pellam.DLL.
#   cmake -DBUILD_DIR=B -DCPACK=cpack -DCC=i686-w64-mingw32-gcc -DWINE=wine -DPROGRAM=read_block.c
#         -DWORK=dir -P check_windows_zip.cmake
cmake_policy(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/cpack ${WORK}/unpacked)
execute_process(COMMAND ${CPACK} -G ZIP --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK}/cpack
                RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(GLOB zips ${WORK}/cpack/*.zip)
if(failed OR NOT zips)
  message(FATAL_ERROR "cpack made no zip:\n${out}")
endif()
list(GET zips 0 zip)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${WORK}/unpacked RESULT_VARIABLE failed)
get_filename_component(name ${zip} NAME_WLE)
set(root ${WORK}/unpacked/${name})
if(failed OR NOT IS_DIRECTORY ${root})
  message(FATAL_ERROR "${zip} did not unpack into one folder ${name}")
endif()

set(expected bin/TALVEX.dll bin/Pellam.DLL bin/talvex.exe include/talvex.h include/pellam.h
    lib/libTALVEX.dll.a lib/TALVEX.lib lib/Pellam.lib lib/TALVEX.def lib/Pellam.def
    csharp/Talvex.cs csharp/Reader.cs csharp/CardModel.g.cs README.txt LICENSE)
foreach(file IN LISTS expected)
  if(NOT EXISTS ${root}/${file})
    message(FATAL_ERROR "${name}.zip has no ${file}")
  endif()
endforeach()

# README.txt lists every folder of the zip, as a Windows user writes it (lib\cmake\talvex\).
file(READ ${root}/README.txt readme)
file(GLOB_RECURSE everything LIST_DIRECTORIES true RELATIVE ${root} ${root}/*)
foreach(entry IN LISTS everything)
  if(IS_DIRECTORY ${root}/${entry})
    string(REPLACE "/" ";" parts ${entry})
    list(LENGTH parts depth)
    # Each / becomes \\ in the pattern: one backslash matched.
    string(REPLACE "/" "\\\\" pattern "${entry}")
    if(depth LESS_EQUAL 3 AND NOT readme MATCHES "(^|[ \n])${pattern}\\\\")
      message(FATAL_ERROR "README.txt of ${name}.zip does not list its folder ${entry}/")
    endif()
  endif()
endforeach()

# One program for each import library, in a folder of its own with the two DLLs.
foreach(import_library IN ITEMS libTALVEX.dll.a TALVEX.lib)
  set(folder ${WORK}/program-${import_library})
  file(MAKE_DIRECTORY ${folder})
  file(COPY ${root}/bin/TALVEX.dll ${root}/bin/Pellam.DLL DESTINATION ${folder})
  execute_process(COMMAND ${CC} -std=c11 -I${root}/include ${PROGRAM} ${root}/lib/${import_library}
                          -o ${folder}/read_block.exe
                  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed)
    message(FATAL_ERROR "building against ${import_library} failed:\n${out}")
  endif()
  set(ENV{PELLAM_LINK} "")
  execute_process(COMMAND ${WINE} ${folder}/read_block.exe WORKING_DIRECTORY ${folder}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out MATCHES "block 4: 03 25 D1 01")
    message(FATAL_ERROR "read_block.exe built against ${import_library}: exit ${status}\n${out}${err}")
  endif()
endforeach()
message(STATUS "${name}.zip: built and ran a program against each import library")
