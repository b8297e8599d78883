# Cross-compiles for Windows x64 with MinGW-w64 (the posix thread model, for std::thread).
# The Windows dependencies (libcurl, libzstd, GoogleTest, CLI11) come from the prefix that
# scripts/bootstrap-windows prints: pass it as CMAKE_PREFIX_PATH (the windows preset takes it from
# the environment variable PLX_WINDOWS_PREFIX, which scripts/test windows sets).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PLX_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${PLX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PLX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PLX_MINGW_TRIPLE}-windres)

# Headers, libraries and packages only from the MinGW-w64 tree and the given prefix, never the
# build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${PLX_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
