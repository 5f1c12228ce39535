# The board's own target: 32-bit ARM Linux, hard-float, built with Debian's cross compiler
# (g++-arm-linux-gnueabihf) against the target's zlib and libcrypto from Debian's armhf
# multiarch packages. ctest runs the unit tests as ARM binaries under qemu-user.
#
#   cmake -S . -B build/arm -G Ninja --toolchain cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC notes every function whose parameter passing differs from GCC before 7.1; the board's
# program and its libraries are all built by this one compiler.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# The compiler searches /usr/include/arm-linux-gnueabihf and /usr/lib/arm-linux-gnueabihf
# itself; find_library and find_package look there by this architecture name and never in
# the host's /usr/lib/x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# pkg-config (which FindOpenSSL asks first) reads the target's .pc files only, as Debian's
# cross pkg-config wrapper does.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The cross toolchain's own root: its dynamic loader, libc and libstdc++ belong together.
# The loader must find this libc before the multiarch libc6:armhf the host's ld.so.cache
# points at, which is another build and does not run under this loader.
set(VMBOARD_TARGET_ROOT /usr/arm-linux-gnueabihf CACHE PATH "Library root of the ARM target")
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-arm -L ${VMBOARD_TARGET_ROOT} -E LD_LIBRARY_PATH=${VMBOARD_TARGET_ROOT}/lib)
