# Cache settings for the build that goes into the .deb: cmake -C packaging/release.cmake ...
# Debian's hardening: fortified libc calls, stack protector, read-only relocations bound at
# start, position-independent executables.
set(CMAKE_BUILD_TYPE Release CACHE STRING "")
set(BUILD_TESTING OFF CACHE BOOL "")
set(KT_BENCHMARKS OFF CACHE BOOL "")
set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "")
set(CMAKE_CXX_FLAGS "-D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security"
    CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS "-Wl,-z,relro,-z,now" CACHE STRING "")
set(CMAKE_POSITION_INDEPENDENT_CODE ON CACHE BOOL "")
# Whatever the umask of whoever builds, the package's folders are 0755.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
    CACHE STRING "")
