# Cross-builds vni.exe for 64-bit Windows with Debian's mingw-w64 (the posix-threads
# compiler, g++-mingw-w64-x86-64-posix, for std::thread) and the zlib of
# libz-mingw-w64-dev:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#   cmake --build build-win
# The C and C++ runtimes are linked in, so that vni.exe needs only KERNEL32 and msvcrt.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VNI_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VNI_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VNI_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VNI_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VNI_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# zlib's static archive rather than its DLL's import library.
set(ZLIB_USE_STATIC_LIBS ON)
set(ZLIB_LIBRARY /usr/${VNI_MINGW_TRIPLE}/lib/libz.a CACHE FILEPATH "zlib for Windows")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Debian's hardening flags are ELF ones (RELRO, PIE); the PE build goes without them.
set(VNI_HARDENING OFF CACHE BOOL "Hardening flags in optimised builds, as Debian builds its packages")
# Running the cross-built tests would need Wine; the e2e test under Wine is separate.
set(VNI_TESTS OFF CACHE BOOL "Build the tests")
