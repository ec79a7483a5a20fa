# Shared compiler settings and helpers for the five libraries.

# "Release with assertions": optimised, but assert() stays active.
set(CMAKE_C_FLAGS_RELWITHASSERT "-O2 -g" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_RELWITHASSERT "-O2 -g" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_RELWITHASSERT "" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_RELWITHASSERT "" CACHE STRING "" FORCE)

# 64-bit file offsets and inode numbers on 32-bit targets too.
add_compile_definitions(_FILE_OFFSET_BITS=64)
add_compile_options(-Wall -Wextra "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>)
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>)

if(MX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(MX_FUZZ)
  # Coverage instrumentation everywhere; only the fuzz targets link libFuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(MX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Target processor family, used to pick kernel folders (arm/, x86/).
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _mx_proc)
if(_mx_proc MATCHES "^(arm|armv7|armv7-a|armv7l|armhf)")
  set(MX_ARCH_ARM ON)
elseif(_mx_proc MATCHES "^(x86_64|amd64|i.86|x86)$")
  set(MX_ARCH_X86 ON)
endif()

# Adds the static library NAME from every .c/.cpp file of its folder, plus the
# kernel folder of the target processor. Files ending in _neon, _sse2, _ssse3,
# _sse4 or _avx2 get that instruction set's flags and nothing else does, so
# the portable code and the dispatcher run on any processor of the family.
function(mx_add_library name)
  file(GLOB _srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp)
  set(_keep)
  foreach(_s IN LISTS _srcs)
    file(RELATIVE_PATH _rel ${CMAKE_CURRENT_SOURCE_DIR} ${_s})
    if(_rel MATCHES "^arm/" AND NOT MX_ARCH_ARM)
      continue()
    endif()
    if(_rel MATCHES "^x86/" AND NOT MX_ARCH_X86)
      continue()
    endif()
    list(APPEND _keep ${_s})
    if(_rel MATCHES "_neon\\.c(pp)?$")
      set_source_files_properties(${_s} PROPERTIES COMPILE_OPTIONS "-mfpu=neon")
    elseif(_rel MATCHES "_sse2\\.c(pp)?$")
      set_source_files_properties(${_s} PROPERTIES COMPILE_OPTIONS "-msse2")
    elseif(_rel MATCHES "_ssse3\\.c(pp)?$")
      set_source_files_properties(${_s} PROPERTIES COMPILE_OPTIONS "-mssse3")
    elseif(_rel MATCHES "_sse4\\.c(pp)?$")
      set_source_files_properties(${_s} PROPERTIES COMPILE_OPTIONS "-msse4.1")
    elseif(_rel MATCHES "_avx2\\.c(pp)?$")
      set_source_files_properties(${_s} PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma")
    endif()
  endforeach()
  add_library(${name} STATIC ${_keep})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>)
  target_compile_definitions(${name} PRIVATE MX_BUILDING_LIBRARY=1)
  target_link_libraries(${name} PUBLIC Threads::Threads)
endfunction()

# Public headers of a library: every .h of its folder except *_internal.h and
# internal.h, which stay beside the sources. (libmxformat/url.h is public: a
# host needs URLProtocol to fill the placeholder protocol slots.)
function(mx_public_headers out dir)
  file(GLOB _h CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.h)
  list(FILTER _h EXCLUDE REGEX "(_internal|/internal|_priv)\\.h$")
  set(${out} ${_h} PARENT_SCOPE)
endfunction()
