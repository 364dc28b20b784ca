# Compiler settings shared by every target of the tree.

# The build number every program reports beside the project version (0: none given).
set(VLK_BUILD_NUMBER 0 CACHE STRING "Build number of every program's version")

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

set(CMAKE_C_STANDARD 11)
set(CMAKE_C_STANDARD_REQUIRED ON)
set(CMAKE_C_EXTENSIONS ON)
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# Only what a header marks VLK_EXPORT leaves a shared object.
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

add_compile_options(-Wall -Wextra -Wformat=2 -Wshadow -Wvla -D_GNU_SOURCE
                    # Check messages carry source paths relative to the repository root.
                    -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
# Assertions stay in release builds.
string(REPLACE "-DNDEBUG" "" CMAKE_C_FLAGS_RELWITHDEBINFO "${CMAKE_C_FLAGS_RELWITHDEBINFO}")
string(REPLACE "-DNDEBUG" "" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
string(REPLACE "-DNDEBUG" "" CMAKE_C_FLAGS_RELEASE "${CMAKE_C_FLAGS_RELEASE}")
string(REPLACE "-DNDEBUG" "" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")

if(VLK_WERROR)
  add_compile_options(-Werror)
endif()

if(VLK_SANITIZE)
  if(NOT VLK_SANITIZE MATCHES "^(address,undefined|undefined,address|address|undefined|thread)$")
    message(FATAL_ERROR "VLK_SANITIZE must be \"address,undefined\" or \"thread\", not \"${VLK_SANITIZE}\"")
  endif()
  add_compile_options(-fsanitize=${VLK_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VLK_SANITIZE})
  if(VLK_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

if(VLK_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VLK_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
endif()
if(VLK_FUZZ)
  # Coverage instrumentation for everything; the fuzz targets link the fuzzer runtime.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
