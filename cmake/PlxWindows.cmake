# The Windows build (MinGW-w64, see cmake/toolchains/): every executable and DLL in one folder
# with the runtime DLLs they load, so that they start from there (under Wine too).
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
# MinGW-w64's own printf family, which knows the C99 formats (%zu, %lld) that the old C runtime's
# does not.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
if(PLX_BUILD_BENCH OR PLX_BUILD_FUZZ)
  message(FATAL_ERROR "The benchmarks and fuzzers are built on Linux only")
endif()

# The tests' peer is the Linux-native plx-server (Wine starts Linux executables too).
set(PLX_SERVER_EXECUTABLE "" CACHE FILEPATH "The Linux plx-server the Windows tests talk to")
if(PLX_BUILD_TESTS AND NOT EXISTS "${PLX_SERVER_EXECUTABLE}")
  message(FATAL_ERROR "PLX_SERVER_EXECUTABLE must name a Linux plx-server (scripts/test windows builds one)")
endif()

# The DLLs beside the executables: the dependencies' (from the prefix scripts/bootstrap-windows
# made) and the compiler's runtime.
set(plx_runtime_dlls "")
foreach(dll libcurl.dll libcurl-4.dll libzstd.dll zlib1.dll)
  find_file(PLX_DLL_${dll} ${dll} PATH_SUFFIXES bin lib NO_CACHE)
  if(PLX_DLL_${dll})
    list(APPEND plx_runtime_dlls ${PLX_DLL_${dll}})
  endif()
endforeach()
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${path}" AND EXISTS "${path}")
    list(APPEND plx_runtime_dlls ${path})
  endif()
endforeach()
file(MAKE_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
file(COPY ${plx_runtime_dlls} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
# The library loads zstd by the name ZstdRtLib (PLX_ZSTD_LIB names another): the zstd DLL under
# that name beside the executables.
if(PLX_DLL_libzstd.dll)
  file(COPY_FILE ${PLX_DLL_libzstd.dll} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/ZstdRtLib.dll ONLY_IF_DIFFERENT)
endif()

# Test executables run under Wine, in a Wine prefix of the build tree's own (never the user's).
# Wine's debugger stays off: a crash then fails the test with a non-zero status instead of ending
# in the debugger with status 0.
if(CMAKE_CROSSCOMPILING)
  find_program(PLX_WINE wine wine64 REQUIRED)
  set(PLX_WINEPREFIX ${PROJECT_BINARY_DIR}/wineprefix)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEPREFIX=${PLX_WINEPREFIX} WINEDEBUG=-all
    WINEDLLOVERRIDES=winedbg.exe=d
    ${PLX_WINE})
endif()

# The Wine prefix, made once by the build (wineboot takes some seconds the first time).
if(CMAKE_CROSSCOMPILING AND PLX_BUILD_TESTS)
  find_program(PLX_WINEBOOT wineboot REQUIRED)
  find_program(PLX_WINESERVER wineserver REQUIRED)
  add_custom_command(OUTPUT ${PLX_WINEPREFIX}/system.reg
    COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${PLX_WINEPREFIX} WINEDEBUG=-all ${PLX_WINEBOOT} -i
    COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${PLX_WINEPREFIX} ${PLX_WINESERVER} -w
    COMMENT "Making the Wine prefix ${PLX_WINEPREFIX}")
  add_custom_target(wine_prefix ALL DEPENDS ${PLX_WINEPREFIX}/system.reg)
endif()
