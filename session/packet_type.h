#pragma once

#include <QByteArray>
#include <QMetaType>
#include <cstdint>

// The one-byte packet type of a frame.
enum class DataPacketType : std::uint8_t {
    CHAT = 1,
    MEDIA = 2,
    NICKNAME = 3,
    FINGERPRINT = 4,
    FILE_START = 5,
    FILE_CHUNK = 6,
    FILE_END = 7,
    FILE_CANCEL = 8,
};

inline constexpr bool is_valid_packet_type(std::uint8_t value) {
    return value >= 1 && value <= 8;
}

// One frame as read from the wire: its type and its payload (still sealed, if it was).
struct Frame {
    DataPacketType type;
    QByteArray payload;
};

// The receiver accepts a frame length (type byte plus payload) from 1 to this bound.
inline constexpr std::uint32_t MAX_FRAME_LENGTH = 100u * 1048576u;
