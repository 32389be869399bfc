# Builds for linux-x64 with Debian's g++ by its target-prefixed name, so that
# the prebuilt's compiler does not depend on CXX or on the host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER x86_64-linux-gnu-g++)
