# armv7-a hard-float NEON with Debian's arm-linux-gnueabihf toolchain; tests
# run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)

set(MX_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${MX_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MX_CROSS_TRIPLE}-g++)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=neon -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=neon -mfloat-abi=hard")

# Debian multiarch: armhf libraries (libssl-dev:armhf, zlib1g-dev:armhf) live
# in /usr/lib/arm-linux-gnueabihf, their headers in /usr/include.
set(CMAKE_LIBRARY_ARCHITECTURE ${MX_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Programs run on the multiarch armhf runtime (libc6:armhf, libstdc++6:armhf);
# pointing qemu at the cross toolchain's own libc instead mixes two builds of
# glibc, and threads crash.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)

# Keep pkg-config (used by FindOpenSSL) on the armhf .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${MX_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
