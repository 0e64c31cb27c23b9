#include "media/media_payload.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QtEndian>
#include <cstring>
#include <stdexcept>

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

cv::Mat decode_picture(QByteArrayView jpeg) {
    // Only a JPEG (it opens with the SOI marker and the next marker's 0xFF) reaches the
    // decoder. imdecode would otherwise try every format OpenCV knows, and some of their
    // libraries abort the process on a hostile file (GDCM asserts on a damaged DICOM).
    if (!jpeg.startsWith(QByteArrayView("\xFF\xD8\xFF"))) {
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
