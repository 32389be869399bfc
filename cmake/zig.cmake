# Shared part of the toolchain files that cross-compile with zig's clang.
# The prebuild passes the one pinned zig that scripts/zig.cjs fetches as
# -DPAIRLOT_ZIG=<path>, so that every prebuilt is made by the same compiler;
# CMake's try_compile projects get it too. The including file sets
# CMAKE_SYSTEM_NAME, CMAKE_SYSTEM_PROCESSOR and PAIRLOT_ZIG_TARGET, a zig
# target such as x86_64-linux-musl.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PAIRLOT_ZIG)
if(NOT PAIRLOT_ZIG OR NOT EXISTS "${PAIRLOT_ZIG}")
  message(FATAL_ERROR "zig is missing (PAIRLOT_ZIG: '${PAIRLOT_ZIG}'): "
    "pass -DPAIRLOT_ZIG= the path that `node scripts/zig.cjs` prints, as `npm run prebuild` does")
endif()
# The target is a mandatory argument, part of the compiler's name for CMake.
set(CMAKE_CXX_COMPILER "${PAIRLOT_ZIG}" c++ -target ${PAIRLOT_ZIG_TARGET})
# zig links its own libc++ statically; nothing of the host is searched.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
