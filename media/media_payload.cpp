#include "media/media_payload.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QtEndian>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "samples and pixels are laid out little-endian");

namespace media {

MediaSections split_media_payload(QByteArrayView plaintext) {
    const qsizetype a = plaintext.indexOf(AUDIO_TAG);
    const qsizetype v = plaintext.indexOf(VIDEO_TAG);
    const qsizetype tag = AUDIO_TAG.size();
    MediaSections sections;
    if (a >= 0 && v < 0) {
        sections.audio = plaintext.sliced(a + tag);
    } else if (v >= 0 && a < 0) {
        sections.video = plaintext.sliced(v + tag);
    } else if (a >= 0 && v >= 0) {
        if (a < v) {
            sections.audio = plaintext.sliced(a + tag, v - (a + tag));
            sections.video = plaintext.sliced(v + tag);
        } else {
            // A picture first is not what a sender writes; sound after it counts only
            // when the picture opens the payload.
            sections.video = plaintext.sliced(v + tag, a - (v + tag));
            sections.audio = v == 0 ? plaintext.sliced(a + tag) : QByteArrayView();
        }
    }
    return sections;
}

QByteArray build_media_payload(QByteArrayView audio_samples, QByteArrayView jpeg) {
    QByteArray payload;
    payload.reserve((audio_samples.isEmpty() ? 0 : AUDIO_TAG.size() + audio_samples.size()) +
                    (jpeg.isEmpty() ? 0 : VIDEO_TAG.size() + jpeg.size()));
    if (!audio_samples.isEmpty()) {
        payload.append(AUDIO_TAG);
        payload.append(audio_samples);
    }
    if (!jpeg.isEmpty()) {
        payload.append(VIDEO_TAG);
        payload.append(jpeg);
    }
    return payload;
}

std::vector<float> samples_from_bytes(QByteArrayView bytes) {
    if (bytes.size() % 4 != 0) {
        throw std::invalid_argument("buffer size must be a multiple of element size");
    }
    std::vector<float> samples(static_cast<std::size_t>(bytes.size() / 4));
    if (!samples.empty()) {
        std::memcpy(samples.data(), bytes.data(), static_cast<std::size_t>(bytes.size()));
    }
    return samples;
}

QByteArray encode_picture(const cv::Mat& bgr) {
    std::vector<uchar> jpeg;
    if (bgr.empty() || !cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, JPEG_QUALITY})) {
        return {};
    }
    return QByteArray(reinterpret_cast<const char*>(jpeg.data()),
                      static_cast<qsizetype>(jpeg.size()));
}

namespace {

// Width and height from the frame header (SOF) of a JPEG whose segments up to it are
// well formed; nullopt otherwise.
std::optional<std::pair<int, int>> jpeg_frame_size(QByteArrayView jpeg) {
    const auto byte = [&](qsizetype i) {
        return static_cast<unsigned char>(jpeg[i]);
    };
    if (jpeg.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) {
        return std::nullopt;
    }
    qsizetype i = 2;
    while (i + 4 <= jpeg.size()) {
        if (byte(i) != 0xFF) {
            return std::nullopt;
        }
        const unsigned char marker = byte(i + 1);
        if (marker == 0xFF) {
            ++i; // fill byte
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            i += 2; // no length follows these
            continue;
        }
        if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || marker == 0xDA) {
            return std::nullopt; // not a marker, or image data before any frame header
        }
        const int length = (byte(i + 2) << 8) | byte(i + 3);
        if (length < 2) {
            return std::nullopt;
        }
        const bool frame_header =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame_header) {
            if (length < 8 || i + 9 > jpeg.size()) {
                return std::nullopt;
            }
            return std::pair{(byte(i + 7) << 8) | byte(i + 8), (byte(i + 5) << 8) | byte(i + 6)};
        }
        i += 2 + length;
    }
    return std::nullopt;
}

} // namespace

cv::Mat decode_picture(QByteArrayView jpeg) {
    // Only a JPEG of a bounded size reaches the decoder. imdecode would otherwise try every
    // format OpenCV knows, and some of their libraries abort the process on a hostile file
    // (GDCM asserts on a damaged DICOM); and a few hundred bytes of JPEG header can ask it
    // for gigabytes of pixels.
    const std::optional<std::pair<int, int>> size = jpeg_frame_size(jpeg);
    if (!size || size->first <= 0 || size->second <= 0 || size->first > MAX_PICTURE_SIDE ||
        size->second > MAX_PICTURE_SIDE) {
        return {};
    }
    // imdecode only reads the buffer; the Mat header just points at it.
    const cv::Mat raw(1, static_cast<int>(jpeg.size()), CV_8UC1, const_cast<char*>(jpeg.data()));
    try {
        return cv::imdecode(raw, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return {};
    }
}

QImage picture_to_image(const cv::Mat& bgr) {
    if (bgr.empty() || bgr.type() != CV_8UC3) {
        return {};
    }
    QImage image(bgr.cols, bgr.rows, QImage::Format_RGB32);
    if (image.isNull()) {
        return {};
    }
    // In memory a little-endian RGB32 pixel is B, G, R, 0xff: one conversion fills it.
    cv::Mat target(bgr.rows, bgr.cols, CV_8UC4, image.bits(),
                   static_cast<std::size_t>(image.bytesPerLine()));
    cv::cvtColor(bgr, target, cv::COLOR_BGR2BGRA);
    return image;
}

} // namespace media
