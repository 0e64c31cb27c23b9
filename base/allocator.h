#pragma once

// Keeps frame-sized buffers (file chunks, media payloads, up to a few MB) in the heap
// instead of mapping and unmapping them, and stops the heap from giving such memory back
// to the system after every frame. Without it glibc trims the heap top on nearly every
// freed 256 KiB buffer, and each seal then pays for fresh zeroed pages: half the
// throughput. Call once at process start.
void tune_allocator_for_frames();
