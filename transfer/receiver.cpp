#include "transfer/receiver.h"

#include "base/errors.h"

#include <stdexcept>
#include <utility>

namespace transfer {
namespace {

QString bad_chunks_text(int count) {
    return count == 1 ? QStringLiteral("1 chunk could not be decrypted")
                      : QStringLiteral("%1 chunks could not be decrypted").arg(count);
}

} // namespace

Receiver::Started Receiver::start(const FileStart& announced, const QString& folder) {
    abandon();
    Started started{safe_file_name(announced.name), {}};
    try {
        auto spool = std::make_unique<SpoolFile>(folder);
        // Refused before a byte arrives, rather than failing once the disk is full.
        spool->require_room_for(announced.size);
        state_.spool = std::move(spool);
        state_.name = started.name;
        state_.size = announced.size;
    } catch (const std::exception& e) {
        started.error = errors::text_of(e);
    }
    return started;
}

void Receiver::skip_chunk() {
    if (is_open()) {
        ++state_.bad_chunks;
    }
}

Receiver::Chunk Receiver::add_chunk(const QByteArray& plain) {
    Chunk chunk;
    if (!is_open()) {
        return chunk;
    }
    chunk.bytes = state_.bytes;
    chunk.size = state_.size;
    // Bytes past the announced size are never written: the free space was checked for the
    // announced size only, and a file longer than announced is not the file announced.
    if (plain.size() > state_.size - state_.bytes) {
        chunk.outcome = ChunkOutcome::too_long;
        chunk.error = QStringLiteral("Received more than the announced %1 bytes").arg(state_.size);
        abandon();
        return chunk;
    }
    try {
        state_.spool->append(plain);
    } catch (const std::exception& e) {
        chunk.outcome = ChunkOutcome::failed;
        chunk.error = errors::text_of(e);
        abandon();
        return chunk;
    }
    state_.bytes += plain.size();
    chunk.outcome = ChunkOutcome::written;
    chunk.bytes = state_.bytes;
    if (state_.size > 0) {
        const int percent = whole_percent(state_.bytes, state_.size);
        chunk.percent = percent;
        if (percent % 10 == 0 && percent != state_.last_tenth) {
            chunk.new_tenth = true;
            state_.last_tenth = percent;
        }
    }
    return chunk;
}

Receiver::End Receiver::finish() {
    End end;
    if (!is_open()) {
        return end;
    }
    end.bytes = state_.bytes;
    // A file that is not whole is not saved: no part of it ever appears under its name.
    if (state_.bad_chunks > 0) {
        end.error = bad_chunks_text(state_.bad_chunks);
    } else if (state_.bytes == 0) {
        end.error = QStringLiteral("No file data received");
    } else if (state_.bytes != state_.size) {
        end.error = QStringLiteral("Incomplete file: %1 of %2 bytes received")
                        .arg(state_.bytes)
                        .arg(state_.size);
    }
    if (!end.error.isEmpty()) {
        end.outcome = EndOutcome::refused;
        abandon();
        return end;
    }
    try {
        // Saved in the folder it was spooled to, even if another download folder was chosen
        // meanwhile.
        end.folder = state_.spool->folder();
        state_.name = state_.spool->save_as(state_.name);
        end.name = state_.name;
        end.outcome = EndOutcome::saved;
    } catch (const std::exception& e) {
        end.outcome = EndOutcome::failed;
        end.folder.clear();
        end.error = errors::text_of(e);
    }
    abandon();
    return end;
}

bool Receiver::abandon() {
    const bool was_open = is_open();
    state_ = State{};
    return was_open;
}

} // namespace transfer
