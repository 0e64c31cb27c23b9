#pragma once

#include "transfer/file_protocol.h"
#include "transfer/spool_file.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace transfer {

// The receiving end of file transfer: at most one file open at a time, its bytes spooled to a
// temporary file in the download folder as they arrive, and saved under its own name (made
// safe, then the first free one) only once it arrived whole. Fed what the frames FILE_START,
// FILE_CHUNK and FILE_END carried, opened, in the order they came; says what each did and
// leaves the telling to its owner. One thread alone uses it.
class Receiver {
public:
    struct State {
        // Set while a receive is open; an unsaved spool takes its temporary file with it.
        std::unique_ptr<SpoolFile> spool;
        // The name it will be saved under; replaced by the free name used once it is saved.
        QString name;
        qint64 size = 0;  // announced
        qint64 bytes = 0; // received so far
        // Chunks that could not be opened: the file cannot be whole.
        int bad_chunks = 0;
        // The last multiple of ten percent a chunk reached, or -1.
        int last_tenth = -1;
    };

    struct Started {
        // safe_file_name of the announced name.
        QString name;
        // Why the file cannot be received here; the receive then stays closed. Empty when
        // it is open.
        QString error;
    };

    enum class ChunkOutcome {
        not_open, // nothing was open: the chunk is dropped
        written,
        too_long, // more than announced: nothing of it is written, the receive is dropped
        failed,   // the spool could not take it: the receive is dropped
    };
    struct Chunk {
        ChunkOutcome outcome = ChunkOutcome::not_open;
        QString error; // too_long and failed
        // The open receive's count after the chunk (before it, when it was not written).
        qint64 bytes = 0;
        qint64 size = 0;
        // Whole percent received, when a size above 0 was announced and the chunk written.
        std::optional<int> percent;
        // The percent reached a multiple of ten that no chunk before it had reached.
        bool new_tenth = false;
    };

    enum class EndOutcome {
        not_open,
        saved,
        refused, // not whole (a chunk that did not open, no data, fewer bytes than announced)
        failed,  // whole, but it could not be saved
    };
    struct End {
        EndOutcome outcome = EndOutcome::not_open;
        QString error;  // refused and failed: why
        QString name;   // saved: the name it got in folder
        QString folder; // saved: where it is (the folder it was spooled to)
        qint64 bytes = 0;
    };

    // Read-only: what the owner shows and tests look at.
    const State& state() const { return state_; }
    bool is_open() const { return state_.spool != nullptr; }

    // FILE_START: opens the receive of the file announced, spooled in folder; a receive still
    // open is dropped first. Refused before a byte arrives when folder's file system lacks
    // the room (see SpoolFile::require_room_for).
    Started start(const FileStart& announced, const QString& folder);

    // A FILE_CHUNK that could not be opened: counted against the open file, which FILE_END
    // will then refuse. Nothing when no receive is open.
    void skip_chunk();

    // A FILE_CHUNK's plaintext, appended to the open file.
    Chunk add_chunk(const QByteArray& plain);

    // FILE_END: saves the open file when it is whole; the receive is closed in every case.
    End finish();

    // Drops the open receive, if any, and its temporary file: a cancel from either side, a
    // new file, the connection's end. Returns whether one was open.
    bool abandon();

private:
    State state_;
};

} // namespace transfer
