// Runs the fuzz target bodies over saved inputs, outside libFuzzer: the seed corpus and the
// inputs of past findings. Arguments are folders laid out as <folder>/<target>/<files>.
// A broken invariant aborts; otherwise it prints how many inputs each target ran.

#include "fuzz/fuzz_targets.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>
#include <vector>

namespace {

struct Target {
    const char* name;
    int (*body)(const std::uint8_t*, std::size_t);
};

const Target TARGETS[] = {
    {"fuzz_frame_reader", fuzz_frame_reader}, {"fuzz_media_payload", fuzz_media_payload},
    {"fuzz_file_start", fuzz_file_start},     {"fuzz_crypto", fuzz_crypto},
    {"fuzz_tor_control", fuzz_tor_control},
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <inputs folder>...\n", argv[0]);
        return 2;
    }
    // Absolute paths, made before any input runs: a target body may change the working
    // directory.
    QStringList roots;
    for (int i = 1; i < argc; ++i) {
        roots.append(QFileInfo(QFile::decodeName(argv[i])).absoluteFilePath());
        if (!QFileInfo(roots.last()).isDir()) {
            std::fprintf(stderr, "no such folder: %s\n", argv[i]);
            return 2;
        }
    }
    int total = 0;
    for (const QString& root : roots) {
        for (const Target& t : TARGETS) {
            const QString dir = root + QLatin1Char('/') + QLatin1String(t.name);
            QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            int count = 0;
            while (it.hasNext()) {
                const QString path = it.next();
                QFile file(path);
                if (!file.open(QIODevice::ReadOnly)) {
                    std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
                    return 1;
                }
                const QByteArray bytes = file.readAll();
                t.body(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                       static_cast<std::size_t>(bytes.size()));
                ++count;
            }
            std::printf("%s: %d inputs from %s\n", t.name, count, qPrintable(dir));
            total += count;
        }
    }
    std::printf("replayed %d inputs\n", total);
    return total > 0 ? 0 : 1;
}
