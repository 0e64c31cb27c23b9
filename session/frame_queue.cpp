/*
 * Frames enter through push, push_file or cancel_file, wait in one of three deques, and leave
 * through pop for the writer, which reports them back through written. One mutex guards the shared
 * state, and one condition variable announces changes, so waiters of different kinds wake together
 * and test their own conditions again. A frame's number stays in unwritten_ while the writer holds
 * the frame, so the waits for writing cover that time too. The sets of started, finished and
 * cancelled files only grow, so a cancelled file number stays refused.
 */
#include "session/frame_queue.h"

#include <algorithm>

// With no default case, a compiler can warn about a packet type not listed here; such a type would
// fall through to the control lane.
FrameQueue::Lane FrameQueue::lane_of(DataPacketType type) {
    switch (type) {
    case DataPacketType::MEDIA:
        return Lane::Media;
    case DataPacketType::FILE_START:
    case DataPacketType::FILE_CHUNK:
    case DataPacketType::FILE_END:
        return Lane::File;
    case DataPacketType::CHAT:
    case DataPacketType::NICKNAME:
    case DataPacketType::FINGERPRINT:
    case DataPacketType::FILE_CANCEL:
        break;
    }
    return Lane::Control;
}

// At least one media frame: with a bound of 0 the dropping loop in push would go on to call
// front() on an empty deque.
FrameQueue::FrameQueue(std::size_t media_frames, qint64 file_bytes, qint64 control_bytes)
    : media_frames_(std::max<std::size_t>(media_frames, 1)), file_bytes_(file_bytes),
      control_bytes_(control_bytes) {}

// The caller holds lock_. Numbers start at 1, which leaves 0 free to mean refused. The payload's
// size and the file are read before the item is moved into its lane.
std::uint64_t FrameQueue::enter(Lane lane, Item item) {
    item.seq = next_seq_++;
    const std::uint64_t seq = item.seq;
    lane_bytes_[lane_index(lane)] += item.payload.size();
    if (item.file != 0) {
        unwritten_files_.insert(item.file);
    }
    unwritten_.insert(seq);
    lanes_[lane_index(lane)].push_back(std::move(item));
    changed_.notify_all();
    return seq;
}

std::uint64_t FrameQueue::push(DataPacketType type, QByteArray payload) {
    const Lane lane = lane_of(type);
    const std::lock_guard guard(lock_);
    if (shut_ || lane == Lane::File) {
        return 0;
    }
    // An empty lane takes any frame, so a frame larger than the bound can still go.
    if (lane == Lane::Control && lane_bytes_[lane_index(lane)] > 0 &&
        lane_bytes_[lane_index(lane)] + payload.size() > control_bytes_) {
        // With the default bound of 16777216 bytes, a lane holding 16777000 refuses a 300-byte
        // frame but takes one of 216.
        return 0;
    }
    if (lane == Lane::Media) {
        // Behind: the oldest picture or sound block is the least worth sending.
        std::deque<Item>& media = lanes_[lane_index(lane)];
        // With the default bound of 8, a ninth frame removes the oldest, leaving 7, and then
        // enters as the eighth.
        while (media.size() >= media_frames_) {
            lane_bytes_[lane_index(lane)] -= media.front().payload.size();
            unwritten_.erase(media.front().seq);
            media.pop_front();
            ++dropped_media_;
        }
    }
    return enter(lane, Item{type, std::move(payload), 0, 0});
}

std::uint64_t FrameQueue::push_file(std::uint64_t file, DataPacketType type, QByteArray payload) {
    std::unique_lock guard(lock_);
    if (file == 0 || lane_of(type) != Lane::File) {
        return 0;
    }
    const std::size_t lane = lane_index(Lane::File);
    // An empty lane always takes the frame, so a frame larger than the bound still goes.
    changed_.wait(guard, [&] {
        // With the default bound of 1048576 bytes, a lane holding 1000000 takes a frame of 48576
        // at once, while one of 48577 waits.
        return shut_ || files_cancelled_.count(file) != 0 || lane_bytes_[lane] == 0 ||
               lane_bytes_[lane] + payload.size() <= file_bytes_;
    });
    // The wait also ends on a shut or a cancel, and then the frame must not enter even if there is
    // room.
    if (shut_ || files_cancelled_.count(file) != 0) {
        return 0;
    }
    return enter(Lane::File, Item{type, std::move(payload), 0, file});
}

bool FrameQueue::cancel_file(std::uint64_t file, DataPacketType cancel, QByteArray payload) {
    const std::lock_guard guard(lock_);
    // The file is marked cancelled even if the queue never held it, so its later frames are
    // refused although the call returns false. A finished file is not marked, so wait_file_written
    // can still succeed for it.
    if (file == 0 || files_finished_.count(file) != 0 || !files_cancelled_.insert(file).second) {
        return false;
    }
    const std::size_t lane = lane_index(Lane::File);
    std::deque<Item>& frames = lanes_[lane];
    std::optional<std::size_t> start; // where its FILE_START waits, if it does
    for (std::size_t i = 0; i < frames.size();) {
        if (frames[i].file != file) {
            ++i;
        } else if (frames[i].type == DataPacketType::FILE_START) {
            // Frames erased behind this index do not shift it, so it is still right for the
            // insertion below.
            start = i++;
        } else {
            lane_bytes_[lane] -= frames[i].payload.size();
            unwritten_.erase(frames[i].seq);
            // Erases by iterator to remove a single entry; erasing by value would also remove the
            // entry of a frame the writer still holds.
            unwritten_files_.erase(unwritten_files_.find(file));
            frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    changed_.notify_all();
    if (shut_ || (!start && files_started_.count(file) == 0)) {
        return false;
    }
    if (start) {
        // The peer has not seen the file yet: the cancel follows its FILE_START.
        Item item{cancel, std::move(payload), next_seq_++, 0};
        // The cancel carries file 0 even in the file lane, so taking it does not mark the file as
        // started.
        cancel_seqs_[file] = item.seq;
        unwritten_.insert(item.seq);
        lane_bytes_[lane] += item.payload.size();
        frames.insert(frames.begin() + static_cast<std::ptrdiff_t>(*start + 1), std::move(item));
        return true;
    }
    // Past the control lane's bound too: the peer must hear that the file ends.
    cancel_seqs_[file] = enter(Lane::Control, Item{cancel, std::move(payload), 0, 0});
    return true;
}

bool FrameQueue::wait_cancel_written(std::uint64_t file) {
    std::unique_lock guard(lock_);
    const auto it = cancel_seqs_.find(file);
    if (it == cancel_seqs_.end()) {
        return false;
    }
    const std::uint64_t seq = it->second;
    changed_.wait(guard, [&] { return shut_ || unwritten_.count(seq) == 0; });
    return unwritten_.count(seq) == 0 && !shut_;
}

// Returns true at once when no frame of the file is outstanding, so it tells something only after
// the file's last push_file has returned.
bool FrameQueue::wait_file_written(std::uint64_t file) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] {
        return shut_ || files_cancelled_.count(file) != 0 || unwritten_files_.count(file) == 0;
    });
    return !shut_ && files_cancelled_.count(file) == 0;
}

bool FrameQueue::wait_written(std::uint64_t seq, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock_);
    changed_.wait_until(guard, deadline, [&] { return shut_ || unwritten_.count(seq) == 0; });
    return !shut_ && unwritten_.count(seq) == 0;
}

// The caller holds lock_ and has checked that the lane is not empty. The frame leaves the byte
// count here but stays unwritten until written() is called, so room in the lane does not mean the
// frame is out.
FrameQueue::Item FrameQueue::take(std::size_t lane) {
    Item item = std::move(lanes_[lane].front());
    lanes_[lane].pop_front();
    lane_bytes_[lane] -= item.payload.size();
    if (item.file != 0) {
        files_started_.insert(item.file);
        if (item.type == DataPacketType::FILE_END) {
            files_finished_.insert(item.file);
        }
    }
    changed_.notify_all(); // room in the file lane
    return item;
}

std::optional<FrameQueue::Item> FrameQueue::pop(const std::function<bool()>& files_may_go,
                                                std::chrono::milliseconds recheck) {
    const std::size_t files = lane_index(Lane::File);
    std::unique_lock guard(lock_);
    for (;;) {
        if (shut_) {
            return std::nullopt;
        }
        // Relies on the order of Lane: indexes 0 and 1 are control and media, and File is last.
        for (std::size_t lane = 0; lane < files; ++lane) {
            if (!lanes_[lane].empty()) {
                return take(lane);
            }
        }
        if (lanes_[files].empty()) {
            // No condition is needed here: after any wake, even a spurious one, the loop looks at
            // everything again.
            changed_.wait(guard);
            continue;
        }
        if (!files_may_go) {
            return take(files);
        }
        guard.unlock();
        const bool may = files_may_go();
        guard.lock();
        // Whatever came meanwhile is looked at afresh: a frame of another lane goes first.
        bool other = false;
        for (std::size_t lane = 0; lane < files; ++lane) {
            other = other || !lanes_[lane].empty();
        }
        // While the lock was released, a cancel may have emptied the file lane, and take would
        // then read the front of an empty deque.
        if (shut_ || other || lanes_[files].empty()) {
            continue;
        }
        if (may) {
            return take(files);
        }
        // The answer of files_may_go can change without a notification, so this sleep is limited
        // to recheck.
        changed_.wait_for(guard, recheck);
    }
}

void FrameQueue::written(const Item& item) {
    const std::lock_guard guard(lock_);
    unwritten_.erase(item.seq);
    if (item.file != 0) {
        const auto it = unwritten_files_.find(item.file);
        // Removes one entry per frame, so wait_file_written goes on waiting while others of the
        // file remain.
        if (it != unwritten_files_.end()) {
            unwritten_files_.erase(it);
        }
    }
    changed_.notify_all();
}

void FrameQueue::shut(const QString& reason) {
    {
        const std::lock_guard guard(lock_);
        if (!shut_) {
            reason_ = reason;
        }
        // Set under the lock, so a waiter between testing its condition and going to sleep cannot
        // miss the wake-up. Frames still queued stay in their lanes but are no longer handed out.
        shut_ = true;
    }
    changed_.notify_all();
}

bool FrameQueue::is_shut() const {
    const std::lock_guard guard(lock_);
    return shut_;
}

QString FrameQueue::shut_reason() const {
    const std::lock_guard guard(lock_);
    return reason_;
}

std::size_t FrameQueue::queued(Lane lane) const {
    const std::lock_guard guard(lock_);
    return lanes_[lane_index(lane)].size();
}

std::uint64_t FrameQueue::dropped_media() const {
    const std::lock_guard guard(lock_);
    return dropped_media_;
}
