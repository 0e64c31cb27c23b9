#pragma once

// For a test program that starts child processes through QProcess and threads afterwards
// (the program's own tor, ffmpeg, ...): include it in exactly one file of the program.
//
// Qt 6.4's QProcess starts its child the vfork way, so the race detector's fork handling
// runs in memory it shares with this process and leaves it believing this process is the
// child of a multi-threaded fork: the next thread it starts would end it ("starting new
// threads after multi-threaded fork is not supported"). Without the race detector this
// function is never called.
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}
