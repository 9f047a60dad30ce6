# Builds the platform wheel: the package with libtalvex and libpellam copied into it, their
# search path cut down to their own folder, built by the system's pip from the system's
# setuptools and wheel with nothing downloaded.
# -DPYTHON= the interpreter, -DSOURCE= bindings/python, -DTALVEX= and -DPELLAM= the libraries,
# -DOUT= the folder for the wheel (emptied first), -DSTRIP= the strip program.
foreach(var PYTHON SOURCE TALVEX PELLAM OUT STRIP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "wheel.cmake needs -D${var}=")
  endif()
endforeach()

set(stage ${OUT}/stage)
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${stage})
foreach(item pyproject.toml setup.py README.md talvex)
  file(COPY ${SOURCE}/${item} DESTINATION ${stage} PATTERN __pycache__ EXCLUDE)
endforeach()

# By their link names, as the package looks for them. libtalvex finds libpellam beside itself;
# the build tree's folders leave its search path. libpellam needs none.
foreach(pair "${TALVEX}=libtalvex.so" "${PELLAM}=libpellam.so")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 name)
  file(REAL_PATH ${from} real)
  file(COPY_FILE ${real} ${stage}/talvex/${name})
endforeach()
file(RPATH_SET FILE ${stage}/talvex/libtalvex.so NEW_RPATH "$ORIGIN")
# A user's wheel carries no debugging information: libpellam with the emulator is 13 MB with it
# and half a megabyte without. The symbols that ctypes and libtalvex look up stay.
foreach(name libtalvex.so libpellam.so)
  execute_process(COMMAND ${STRIP} --strip-unneeded ${stage}/talvex/${name} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "strip ${name} failed")
  endif()
endforeach()

execute_process(
  COMMAND ${PYTHON} -m pip wheel --no-deps --no-build-isolation --no-index --disable-pip-version-check
          --quiet --wheel-dir ${OUT} ${stage}
  RESULT_VARIABLE status)
file(REMOVE_RECURSE ${stage})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the wheel could not be built (pip: ${status})")
endif()
file(GLOB wheels ${OUT}/*.whl)
message(STATUS "Python wheel: ${wheels}")
