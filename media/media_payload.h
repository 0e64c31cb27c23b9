#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QImage>
#include <opencv2/core/mat.hpp>

#include <optional>

// The plaintext of a MEDIA frame: an "AUDIO:" section (one block of raw float samples),
// a "VIDEO:" section (one JPEG), or both with the sound first. No lengths: the tags
// delimit the sections.
namespace media {

inline constexpr int AUDIO_SAMPLE_RATE = 16000;
inline constexpr int AUDIO_BLOCK_FRAMES = 960; // 60 ms
inline constexpr qsizetype AUDIO_BLOCK_BYTES = qsizetype{AUDIO_BLOCK_FRAMES} * 4;
inline constexpr int VIDEO_WIDTH = 480;
inline constexpr int VIDEO_HEIGHT = 360;
inline constexpr int JPEG_QUALITY = 50;

inline constexpr QByteArrayView AUDIO_TAG("AUDIO:");
inline constexpr QByteArrayView VIDEO_TAG("VIDEO:");

// Views into the plaintext they were cut from. A section that the tags name but that
// holds no bytes is an empty view; a section without its tag is nullopt.
struct MediaSections {
    std::optional<QByteArrayView> audio;
    std::optional<QByteArrayView> video;
};

// Finds the sections by the first occurrence of each tag.
MediaSections split_media_payload(QByteArrayView plaintext);

// "AUDIO:" + samples and/or "VIDEO:" + JPEG, in that order; either may be absent.
QByteArray build_media_payload(QByteArrayView audio_samples, QByteArrayView jpeg);

// Reads raw little-endian float32 samples; throws std::invalid_argument when the byte count
// is not a multiple of 4.
std::vector<float> samples_from_bytes(QByteArrayView bytes);

// JPEG (quality 50) of an 8-bit BGR picture; empty when encoding fails.
QByteArray encode_picture(const cv::Mat& bgr);
// Pictures from a peer wider or taller than this are not decoded.
inline constexpr int MAX_PICTURE_SIDE = 4096;

// Decodes a JPEG to 8-bit BGR; an empty Mat when the bytes hold no JPEG picture, or one
// larger than MAX_PICTURE_SIDE either way.
cv::Mat decode_picture(QByteArrayView jpeg);
// A Qt image owning its pixels. RGB32 rather than RGB888: the screen's pixmaps are 32-bit,
// and scaling from 32-bit pixels is about three times faster.
QImage picture_to_image(const cv::Mat& bgr);

} // namespace media
