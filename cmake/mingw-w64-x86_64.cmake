# Cross-compiling for 64-bit Windows with MinGW-w64 (posix thread model: std::thread, std::jthread
# and std::mutex exist only there). The runtime is linked statically, so the executable imports
# only Windows system libraries. Cross-built tests run under Wine through scripts/wine.sh.
#
# QM_WINDEPS names the prefix holding the cross-built libsodium, libb2 and GoogleTest
# (scripts/build-windows.sh fills it and passes it on).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QM_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QM_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QM_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QM_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QM_MINGW})
if(QM_WINDEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${QM_WINDEPS})
  # pkg-config must see only the cross-built libraries, never the host's.
  set(ENV{PKG_CONFIG_LIBDIR} ${QM_WINDEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QM_WINDEPS)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: a DLL found by accident would have to ship beside the executable.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine.sh)
