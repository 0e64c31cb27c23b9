# Flags of the libFuzzer build: every library and program gets coverage instrumentation
# and ASan+UBSan; only the fuzz targets link libFuzzer itself (see fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUORVANE_FUZZ needs clang (libFuzzer): configure with "
                        "-DCMAKE_CXX_COMPILER=clang++")
endif()
if(NOT QUORVANE_SANITIZER STREQUAL "")
    message(FATAL_ERROR "QUORVANE_FUZZ brings its own sanitizers; leave QUORVANE_SANITIZER empty")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
