# Flags for the code that ships to the board: small, no exceptions, no RTTI.
set(ZV_PROGRAM_COMPILE_OPTIONS
  -Os -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti
  -Wall -Wextra)
set(ZV_PROGRAM_DEFINITIONS _FILE_OFFSET_BITS=64 _GNU_SOURCE)
# as-needed: the programs use nothing of the C++ run-time libraries, and every
# library loaded is paid for at each applet start; for the same reason the few
# compiler helpers (64-bit shifts on the 32-bit board) are linked in.
set(ZV_PROGRAM_LINK_OPTIONS -Wl,--gc-sections -Wl,--as-needed -static-libgcc)

if(ZV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizer runtime defines crypt() and forwards to libcrypt's: with
  # --as-needed the linker drops libcrypt and the call jumps to address 0.
  list(REMOVE_ITEM ZV_PROGRAM_LINK_OPTIONS -Wl,--as-needed)
endif()

# Apply the board flags to a library or executable of program code.
function(zv_program_target target)
  target_compile_options(${target} PRIVATE ${ZV_PROGRAM_COMPILE_OPTIONS})
  target_compile_definitions(${target} PUBLIC ${ZV_PROGRAM_DEFINITIONS})
  target_link_options(${target} PRIVATE ${ZV_PROGRAM_LINK_OPTIONS})
  get_target_property(type ${target} TYPE)
  if(ZV_SANITIZE AND type STREQUAL "EXECUTABLE")
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/sanitizer_options.cpp)
  endif()
endfunction()

# A GoogleTest executable made of the given sources, linked with the given libraries.
# Tests run as root and use the sandbox rig; each gets a time-out.
function(zv_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_definitions(${name} PRIVATE _FILE_OFFSET_BITS=64 _GNU_SOURCE
    ZV_BUILD_DIR="${CMAKE_BINARY_DIR}" ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    # Under user-mode emulation, dynamically linked MIPS programs crash in the
    # child of fork and at the end of threads (qemu 7.2 and 10.0 alike);
    # statically linked ones do not. Only the test programs are static: the
    # programs themselves keep the board's dynamic linking.
    target_link_options(${name} PRIVATE -static)
  endif()
  # Test discovery splits every list it is given, so several labels cannot
  # pass as a list: they become one label joined by '-'. ctest's -L and -LE
  # take regular expressions, so "-LE hostonly" still finds "system-hostonly".
  list(JOIN T_LABELS "-" labels)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}")
endfunction()
