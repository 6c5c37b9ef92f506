# One interface target that every KIVO target links: warnings, sanitizers, common definitions.
add_library(kivo_options INTERFACE)
add_library(kivo::options ALIAS kivo_options)

target_compile_options(kivo_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wimplicit-fallthrough -Wformat=2)
target_compile_definitions(kivo_options INTERFACE
  KIVO_VERSION="${PROJECT_VERSION}"
  QT_NO_KEYWORDS)

if(KIVO_WERROR)
  target_compile_options(kivo_options INTERFACE -Werror)
endif()

if(KIVO_SANITIZE)
  target_compile_options(kivo_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(kivo_options INTERFACE -fsanitize=address,undefined)
endif()

if(KIVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KIVO_FUZZ needs clang (libFuzzer): use the fuzz preset")
  endif()
  target_compile_options(kivo_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(kivo_options INTERFACE -fsanitize=address,undefined)
endif()
