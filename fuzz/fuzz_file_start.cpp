// Both sides of FILE_START: the text the sender writes always parses, and on the receiver's
// side the text parser, the name reduction and safe-name rule, and the collision naming on
// a real (temporary) folder.
//
// The input is the FILE_START plaintext. Its length picks how many of the name's numbered
// candidates already exist (0 to 3) and whether the free name is taken by link or by copy.

#include "fuzz/fuzz_targets.h"
#include "transfer/file_protocol.h"
#include "transfer/spool_file.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace {

// The download folder, and beside it the working directory the process moves to, so that
// a file that misses the folder shows up (and litters nothing else). Memory-backed when the
// machine has /dev/shm: the folder work then costs no disk.
struct Folders {
    QTemporaryDir base{QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                           ? QStringLiteral("/dev/shm/quorvane-fuzz-XXXXXX")
                           : QDir::tempPath() + QStringLiteral("/quorvane-fuzz-XXXXXX")};
    QString downloads;
    QString elsewhere;
    Folders() {
        FUZZ_CHECK(base.isValid());
        downloads = base.filePath(QStringLiteral("downloads"));
        elsewhere = base.filePath(QStringLiteral("cwd"));
        FUZZ_CHECK(QDir().mkdir(downloads) && QDir().mkdir(elsewhere));
        FUZZ_CHECK(QDir::setCurrent(elsewhere));
    }
};

Folders& folders() {
    static Folders f;
    return f;
}

void create_file(const QString& path) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    ::close(fd);
}

void empty_folder(const QString& path) {
    QDir dir(path);
    const QStringList names =
        dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        FUZZ_CHECK(::unlink(QFile::encodeName(transfer::path_in(path, name)).constData()) == 0);
    }
}

void check_safe_name(const QString& name) {
    FUZZ_CHECK(!name.isEmpty());
    FUZZ_CHECK(name != QLatin1String(".") && name != QLatin1String(".."));
    FUZZ_CHECK(!name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')));
    FUZZ_CHECK(!name.startsWith(QLatin1Char('.'))); // no hidden file, no .bashrc
    for (const uint c : name.toUcs4()) {
        const QChar::Category category = QChar::category(c);
        FUZZ_CHECK(category != QChar::Other_Control && category != QChar::Separator_Line &&
                   category != QChar::Separator_Paragraph);
        FUZZ_CHECK(category != QChar::Other_Format || c == 0x200C || c == 0x200D);
    }
    FUZZ_CHECK(name.toUtf8().size() <= 200);
    FUZZ_CHECK(transfer::safe_file_name(name) == name);
}

// The receiver's save: the taken candidates are skipped, the file lands on the first free
// one, directly inside the folder, and nothing that existed is replaced.
void save_with_collisions(const QString& name, int taken, bool by_copy) {
    const QString dir_path = folders().downloads;
    const QDir dir(dir_path);
    for (int n = 0; n < taken; ++n) {
        create_file(transfer::path_in(dir_path, transfer::numbered_name(name, n)));
    }
    QString saved;
    {
        transfer::SpoolFile spool(dir_path);
        spool.append(QByteArrayLiteral("quorvane"));
        if (by_copy) {
            saved = transfer::move_to_free_name(spool.temp_path(), dir_path, name,
                                                transfer::MoveMethod::exclusive_copy);
        } else {
            saved = spool.save_as(name);
        }
    }
    FUZZ_CHECK(saved == transfer::numbered_name(name, taken));
    const QFileInfo info(transfer::path_in(dir_path, saved));
    FUZZ_CHECK(info.exists() && info.isFile() && info.size() == 8);
    FUZZ_CHECK(info.absoluteDir() == dir);
    for (int n = 0; n < taken; ++n) {
        FUZZ_CHECK(
            QFileInfo(transfer::path_in(dir_path, transfer::numbered_name(name, n))).size() == 0);
    }
    const QStringList left = dir.entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    FUZZ_CHECK(left.size() == taken + 1); // the temporary file is gone
    FUZZ_CHECK(
        QDir(folders().elsewhere).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    empty_folder(dir_path);
}

} // namespace

int fuzz_file_start(const std::uint8_t* data, std::size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    transfer::FileStart start;
    try {
        start = transfer::parse_file_start(text);
    } catch (const std::runtime_error&) {
        return 0;
    }
    FUZZ_CHECK(start.size >= 0);
    FUZZ_CHECK(!start.name.contains(QLatin1Char('|')));
    const transfer::FileStart again =
        transfer::parse_file_start(transfer::format_file_start(start.name, start.size));
    FUZZ_CHECK(again.name == start.name && again.size == start.size);
    // A name with "|" in it, as a sender may have on disk, still goes out readable.
    const QString barred = start.name + QLatin1Char('|') + start.name;
    const transfer::FileStart announced =
        transfer::parse_file_start(transfer::format_file_start(barred, start.size));
    FUZZ_CHECK(announced.name == transfer::announced_name(barred) && announced.size == start.size);

    const QString name = transfer::safe_file_name(start.name);
    check_safe_name(name);
    const QString last = transfer::last_path_component(start.name);
    FUZZ_CHECK(name == last || name == QLatin1String(transfer::DOT_NAME_PREFIX) + last ||
               name == QLatin1String(transfer::FALLBACK_FILE_NAME) ||
               last.toUtf8().size() + 1 > 200);

    // Every name must land in the folder (a leading ':' once made it a Qt resource path).
    save_with_collisions(name, static_cast<int>(size % 4), (size / 4) % 2 == 1);
    return 0;
}
