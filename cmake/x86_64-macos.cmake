# Cross-compiles for darwin-x64 with zig, for macOS 10.15 and later.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PAIRLOT_ZIG_TARGET x86_64-macos.10.15)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
