#pragma once

// The bodies of the fuzz targets. Each takes one input and returns 0; a broken invariant
// aborts with a message, so libFuzzer and the corpus replay both see it as a crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

int fuzz_frame_reader(const std::uint8_t* data, std::size_t size);
int fuzz_media_payload(const std::uint8_t* data, std::size_t size);
int fuzz_file_start(const std::uint8_t* data, std::size_t size);
int fuzz_crypto(const std::uint8_t* data, std::size_t size);
int fuzz_tor_control(const std::uint8_t* data, std::size_t size);

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);          \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)
