# Cross build for the board: 32-bit MIPS, little-endian, Debian's cross compiler.
# The C library comes with the compiler (/usr/mipsel-linux-gnu); the other
# libraries come from a sysroot made by tools/device-sysroot (ZV_DEVICE_SYSROOT).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

if(NOT ZV_DEVICE_SYSROOT)
  set(ZV_DEVICE_SYSROOT $ENV{ZV_DEVICE_SYSROOT})
endif()
set(triple mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${ZV_DEVICE_SYSROOT} /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})

set(libdirs ${ZV_DEVICE_SYSROOT}/usr/lib/${triple} ${ZV_DEVICE_SYSROOT}/lib/${triple})
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_INIT
    "-isystem ${ZV_DEVICE_SYSROOT}/usr/include/${triple} -isystem ${ZV_DEVICE_SYSROOT}/usr/include")
endforeach()
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT
    "-L${ZV_DEVICE_SYSROOT}/usr/lib/${triple} -Wl,-rpath-link,${ZV_DEVICE_SYSROOT}/usr/lib/${triple} -L${ZV_DEVICE_SYSROOT}/lib/${triple} -Wl,-rpath-link,${ZV_DEVICE_SYSROOT}/lib/${triple}")
endforeach()

# Tests (and gtest's test discovery) run under user-mode emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel;-L;/usr/${triple};-E;LD_LIBRARY_PATH=${ZV_DEVICE_SYSROOT}/usr/lib/${triple}:${ZV_DEVICE_SYSROOT}/lib/${triple})

# The static OpenSSL of the emulated test programs needs libatomic on this
# 32-bit target; as-needed keeps it out of the dynamically linked programs.
set(CMAKE_C_STANDARD_LIBRARIES "-Wl,--as-needed -latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES "-Wl,--as-needed -latomic")
