#pragma once

#include "session/packet_type.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

// The frames waiting for a connection's writer, in three lanes taken in this order:
// control and chat (NICKNAME, FINGERPRINT, CHAT, FILE_CANCEL), then the call (MEDIA), then
// files (FILE_START, FILE_CHUNK, FILE_END). Within a lane frames keep their order.
//
// Nothing here waits on the network. The control and media lanes never make a caller
// wait: a late call frame is worth nothing, so a full media lane drops its oldest frame;
// chat is never dropped, and a control lane at its bound refuses the new frame. The file
// lane is bounded in bytes and makes the file's own thread wait for room, which paces it
// by what the connection really takes.
class FrameQueue {
public:
    // A call's half second: sixty-millisecond sound blocks and pictures at 15 per second.
    static constexpr std::size_t MEDIA_FRAMES = 8;
    // Four sealed chunks: enough to keep the writer busy while the file's thread reads and
    // seals the next one.
    static constexpr qint64 FILE_BYTES = qint64{4} * 262144;
    // Typed text and the key exchange; only a peer that has read nothing for a very long
    // time fills it.
    static constexpr qint64 CONTROL_BYTES = qint64{16} * 1048576;

    enum class Lane { Control, Media, File };
    static Lane lane_of(DataPacketType type);

    struct Item {
        DataPacketType type;
        QByteArray payload;
        std::uint64_t seq = 0;  // unique and increasing in order of entry
        std::uint64_t file = 0; // the file it belongs to (file lane), else 0
    };

    explicit FrameQueue(std::size_t media_frames = MEDIA_FRAMES, qint64 file_bytes = FILE_BYTES,
                        qint64 control_bytes = CONTROL_BYTES);

    // A control or media frame; never waits. The frame's sequence number, or 0 when the
    // queue is shut or the control lane is full (an empty lane takes a frame of any size).
    std::uint64_t push(DataPacketType type, QByteArray payload);
    // A frame of file `file` (not 0); waits while the file lane holds its bound or more. The
    // sequence number, or 0 once the queue is shut or the file cancelled.
    std::uint64_t push_file(std::uint64_t file, DataPacketType type, QByteArray payload);
    // Discards the file's chunks and end still queued and refuses its later frames. When the
    // writer has taken its FILE_START, `cancel` (a FILE_CANCEL frame) goes to the front lane;
    // when the FILE_START still waits, the cancel waits right behind it, so the peer never
    // sees a cancel before the file it ends. True when a cancel was queued; false when the
    // queue never held the file. A second call for the same file, or one once the writer has taken
    // the file's FILE_END, does nothing and returns false.
    bool cancel_file(std::uint64_t file, DataPacketType cancel, QByteArray payload = {});
    // Waits until the cancel that cancel_file queued for the file has been written; false
    // when the queue was shut first or no cancel was queued.
    bool wait_cancel_written(std::uint64_t file);
    // Waits until every frame of the file has been written. False when the queue was shut
    // first or the file was cancelled.
    bool wait_file_written(std::uint64_t file);
    // Waits until frame seq has been written or dropped, or the deadline passes or the queue
    // is shut. True only when it was written.
    bool wait_written(std::uint64_t seq, std::chrono::steady_clock::time_point deadline);

    // The writer's side: the next frame by lane, waiting for one; nullopt once shut. While
    // files_may_go (called without the queue's lock held) says no, file frames stay queued,
    // where a cancel still finds them, and the other lanes go on; it is asked again when
    // anything changes and at least every `recheck`.
    std::optional<Item> pop(const std::function<bool()>& files_may_go = {},
                            std::chrono::milliseconds recheck = std::chrono::milliseconds(2));
    // The writer has written the frame pop() gave it.
    void written(const Item& item);

    // Wakes every waiter; afterwards nothing enters and pop() returns nullopt. The first
    // reason given stays (empty: closed on purpose).
    void shut(const QString& reason = {});
    bool is_shut() const;
    QString shut_reason() const;

    std::size_t queued(Lane lane) const;
    std::uint64_t dropped_media() const;

private:
    std::size_t lane_index(Lane lane) const { return static_cast<std::size_t>(lane); }
    std::uint64_t enter(Lane lane, Item item);
    Item take(std::size_t lane);

    const std::size_t media_frames_;
    const qint64 file_bytes_;
    const qint64 control_bytes_;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Item> lanes_[3];
    qint64 lane_bytes_[3] = {0, 0, 0};
    std::uint64_t next_seq_ = 1;
    std::uint64_t dropped_media_ = 0;
    std::set<std::uint64_t> unwritten_;     // queued or in the writer's hands
    std::set<std::uint64_t> files_started_; // files the writer has taken a frame of
    std::set<std::uint64_t> files_cancelled_;
    std::set<std::uint64_t> files_finished_;             // their FILE_END has been taken
    std::map<std::uint64_t, std::uint64_t> cancel_seqs_; // file -> its cancel frame
    std::multiset<std::uint64_t> unwritten_files_;       // one entry per unwritten frame of a file
    bool shut_ = false;
    QString reason_;
};
