# Shared compile settings for every target of the project.
add_library(nivora_options INTERFACE)
target_compile_options(nivora_options INTERFACE -Wall -Wextra -Wpedantic
  # Designated initializers leave members to their defaults on purpose.
  -Wno-missing-field-initializers)
if(NIVORA_WERROR)
  target_compile_options(nivora_options INTERFACE -Werror)
endif()
# GCC 12's flow warnings misfire inside libstdc++ once it is inlined at -O2
# (string concatenation and copies, std::variant's moves), so an optimized
# build would print pages about the standard library. The sanitizer build
# keeps these warnings, as errors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  target_compile_options(nivora_options INTERFACE -Wno-stringop-overflow -Wno-maybe-uninitialized
    -Wno-array-bounds -Wno-restrict)
endif()
# Beast's string_view is boost::core::string_view, which converts to and from
# std::string_view by itself; its old switch for std::string_view only prints
# a deprecation note in every file.
target_compile_definitions(nivora_options INTERFACE BOOST_ASIO_NO_DEPRECATED)
if(NIVORA_SANITIZE)
  # Without the check of dynamic types: it opens a pipe for every new type it
  # meets, so with every descriptor taken it reports faults that are not
  # ones, and the server must keep working exactly then (a test takes them
  # all). Address checking finds the use of dead objects it would catch.
  # Line tables (-g1) are all a sanitizer report needs; full debug info
  # costs a third of the compile time and doubles what every test links.
  target_compile_options(nivora_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -O1 -g1)
  target_link_options(nivora_options INTERFACE -fsanitize=address,undefined)
endif()
# Every test program links the whole server; lld does that in a quarter of
# the time the default linker takes.
find_program(NIVORA_LLD ld.lld)
if(NIVORA_LLD)
  target_link_options(nivora_options INTERFACE -fuse-ld=lld)
endif()
if(NIVORA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NIVORA_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Every library gets coverage feedback and the sanitizers; only the fuzz
  # targets link libFuzzer's own main.
  target_compile_options(nivora_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -O1)
  target_link_options(nivora_options INTERFACE -fsanitize=address,undefined)
endif()
target_include_directories(nivora_options INTERFACE ${PROJECT_SOURCE_DIR})

# nivora_package(<name> [DEPS ...]): one static library per backend package,
# built from every source file in its directory and its subsystem folders.
function(nivora_package name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(nivora_${name} STATIC ${sources})
  target_link_libraries(nivora_${name} PUBLIC nivora_options ${ARG_DEPS})
endfunction()
