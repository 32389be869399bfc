# Cross-compiles for darwin-arm64 with zig, for macOS 11 and later (the
# first on Apple silicon).
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(PAIRLOT_ZIG_TARGET aarch64-macos.11.0)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
