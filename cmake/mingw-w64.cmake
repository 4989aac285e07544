# Cross build for Windows x86-64 with MinGW-w64 (Debian's g++-mingw-w64-x86-64-posix: the POSIX
# thread model, which std::thread and std::mutex need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(LARCH_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${LARCH_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LARCH_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${LARCH_MINGW_PREFIX}-windres)

# Libraries and headers of the target: MinGW's own and what the build installed for it.
set(CMAKE_FIND_ROOT_PATH /usr/${LARCH_MINGW_PREFIX})
if(DEFINED ENV{LARCH_WINDOWS_DEPS})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{LARCH_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine when CMake or CTest needs to run one.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)

# DWARF 4 for every source of the build: the Debug Help Library of Wine 8, which names the frames
# of crash reports, reads no version 5 (GCC 12's default).
set(CMAKE_C_FLAGS_INIT -gdwarf-4)
set(CMAKE_CXX_FLAGS_INIT -gdwarf-4)
