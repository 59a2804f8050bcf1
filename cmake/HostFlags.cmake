# Keeps the host's compiler and linker flags (CXXFLAGS, LDFLAGS, a preset's CMAKE_CXX_FLAGS,
# the build type's flags) to host targets. CMake puts CMAKE_CXX_FLAGS and its per-build-type
# companion on every C++ compile and link, the freestanding guest images included, where an
# -fsanitize=address or a -O2 -g would change or break the image. They move here to directory
# options, which every target starts from and add_guest_image replaces on its own.
string(TOUPPER "${CMAKE_BUILD_TYPE}" host_build_type)
separate_arguments(host_compile_flags UNIX_COMMAND
  "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${host_build_type}}")
separate_arguments(host_link_flags UNIX_COMMAND "${CMAKE_EXE_LINKER_FLAGS}")
add_compile_options(${host_compile_flags})
# A C++ link is driven by the compiler with the compile flags too (a sanitizer's runtime).
add_link_options(${host_compile_flags} ${host_link_flags})
set(CMAKE_CXX_FLAGS "")
set(CMAKE_CXX_FLAGS_${host_build_type} "")
set(CMAKE_EXE_LINKER_FLAGS "")
