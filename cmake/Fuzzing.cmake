# libFuzzer builds: coverage instrumentation for everything built after this point, so that the
# fuzzer sees its way through libtalvex, libpellam and the emulator too. The fuzzer's own main
# is linked into the fuzz targets alone (fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "TALVEX_FUZZ needs clang (libFuzzer); use the fuzz preset")
endif()
if(NOT TALVEX_SANITIZE)
  message(FATAL_ERROR "TALVEX_FUZZ needs TALVEX_SANITIZE: findings are only seen under the sanitizers")
endif()
add_compile_options(-fsanitize=fuzzer-no-link)
