# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX threads).
# Programs built here run on Linux through tools/wine/run.sh (Wine, each run
# in a network namespace of its own).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TF_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TF_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TF_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TF_MINGW}-windres)
# Libraries and headers from the mingw tree only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TF_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/wine/run.sh)
