# ThreadSanitizer for everything built after this point. It cannot share a build with
# AddressSanitizer, so the tsan preset is a build of its own, with the thread tests alone.
if(TALVEX_SANITIZE)
  message(FATAL_ERROR "TALVEX_SANITIZE_THREAD and TALVEX_SANITIZE exclude each other")
endif()
add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
add_link_options(-fsanitize=thread)
