/*
 * Writes files either in place or through a temporary file that gets its final name at the end.
 * Both ways share the write loop and turn a failure into an exception with path and reason. A
 * NewWholeFile is opened by its constructor, filled by append and finished by commit; destroyed
 * without a successful commit, it removes its temporary file.
 */
#include "base/file_writing.h"

#include "base/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <stdexcept>

using namespace Qt::StringLiterals;

namespace file_writing {

namespace {

[[noreturn]] void cannot_write(const QString &path, const QString &reason)
{
    throw std::runtime_error(u"Cannot write %1: %2"_s.arg(path, reason).toStdString());
}

// A short write is retried, so that the failure shows the system's reason.
bool write_all(QFile &file, std::string_view bytes)
{
    while (!bytes.empty()) {
        const qint64 written = file.write(bytes.data(), static_cast<qint64>(bytes.size()));
        // Zero counts as failure too; otherwise a write that makes no progress would loop forever.
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

bool sync_to_disk(QFile &file)
{
    // Bytes still held by Qt must reach the system first, since the sync below covers only what
    // the system has.
    if (!file.flush())
        return false;
#ifdef Q_OS_WIN
    return ::_commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

} // namespace

void write_over(const QString &path, std::string_view bytes)
{
    QFile file(path);
    // When the open fails, write_all is not run, so errorString still gives the open's reason.
    // Unbuffered, a failed write shows here and not at the close.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered) || !write_all(file, bytes))
        cannot_write(path, file.errorString());
}

// The temporary name never ends in the final name, so a leftover from a crash
// is never taken for the file.
NewWholeFile::NewWholeFile(const QString &path) : path(path)
{
    const QFileInfo target(path);
    for (int attempt = 0;; ++attempt) {
        const QString suffix = QString::number(QRandomGenerator::global()->generate64(), 16);
        // Beside the target, so the rename stays within one folder and need not copy the bytes.
        file.setFileName(target.dir().filePath(u"."_s + target.fileName() + u"-"_s + suffix + u".part"_s));
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
            return;
        // Tries again only when the random name is already taken, up to attempt 10, which makes 11
        // tries; other failures end at once.
        if (file.error() != QFileDevice::OpenError || !file.exists() || attempt == 10)
            cannot_write(path, file.errorString());
    }
}

NewWholeFile::~NewWholeFile()
{
    if (!committed) {
        file.close();
        file.remove();
    }
}

void NewWholeFile::append(std::string_view bytes)
{
    if (!write_all(file, bytes))
        cannot_write(path, file.errorString());
}

void NewWholeFile::commit()
{
    // On disk before it has its name: a power cut must not leave a short file under it.
    if (!sync_to_disk(file))
        cannot_write(path, file.errorString());
    file.close();
    // QFile::rename refuses an existing target, where a plain POSIX rename would replace it.
    if (!file.rename(path))
        cannot_write(path, QFile::exists(path) ? u"a file of that name exists"_s : file.errorString());
    // Set last, so that a failure in any step above leaves the temporary file for the destructor
    // to remove.
    committed = true;
}

void make_folder(const QString &folder)
{
    std::error_code error;
    // A folder that already exists is no error here.
    std::filesystem::create_directories(platform::to_fs_path(folder), error);
    if (error)
        throw std::runtime_error(u"Cannot create folder %1: %2"_s.arg(folder, platform::error_text(error)).toStdString());
}

bool name_taken(const QString &path)
{
    // The error goes unused; passing it keeps a failed lookup from throwing.
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(platform::to_fs_path(path), error));
}

} // namespace file_writing
