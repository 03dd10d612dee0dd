#include "base/files.h"

#include "base/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace files {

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
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

bool sync_to_disk(QFile &file)
{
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
        file.setFileName(target.dir().filePath(u"."_s + target.fileName() + u"-"_s + suffix + u".part"_s));
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
            return;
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
    if (!file.rename(path))
        cannot_write(path, QFile::exists(path) ? u"a file of that name exists"_s : file.errorString());
    committed = true;
}

void make_folder(const QString &folder)
{
    std::error_code error;
    std::filesystem::create_directories(platform::to_fs_path(folder), error);
    if (error)
        throw std::runtime_error(u"Cannot create folder %1: %2"_s.arg(folder, platform::error_text(error)).toStdString());
}

bool name_taken(const QString &path)
{
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(platform::to_fs_path(path), error));
}

RegularFile::RegularFile(const QString &path)
{
#ifdef Q_OS_WIN
    HANDLE opened = CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return;
    handle = opened;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(opened) != FILE_TYPE_DISK || !GetFileInformationByHandle(opened, &info)
        || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        close();
        return;
    }
    size = qsizetype((quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
#else
    descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0)
        return;
    struct stat info{};
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        close();
        return;
    }
    size = qsizetype(info.st_size);
#endif
}

RegularFile::~RegularFile()
{
    close();
}

bool RegularFile::isOpen() const
{
#ifdef Q_OS_WIN
    return handle != nullptr;
#else
    return descriptor >= 0;
#endif
}

qsizetype RegularFile::read(char *into, qsizetype capacity)
{
    const qsizetype wanted = std::min<qsizetype>(capacity, 1 << 30);
#ifdef Q_OS_WIN
    DWORD got = 0;
    if (!ReadFile(handle, into, DWORD(wanted), &got, nullptr))
        return -1;
#else
    ssize_t got = -1;
    do {
        got = ::read(descriptor, into, size_t(wanted));
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return -1;
#endif
    ended = qsizetype(got) < wanted;
    return qsizetype(got);
}

void RegularFile::close()
{
#ifdef Q_OS_WIN
    if (handle != nullptr)
        CloseHandle(handle);
    handle = nullptr;
#else
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
#endif
}

std::optional<QByteArray> read_whole_file(const QString &path, qsizetype max_bytes)
{
    RegularFile file(path);
    if (!file.isOpen() || file.sizeHint() > max_bytes)
        return std::nullopt;
    QByteArray bytes;
    bytes.reserve(file.sizeHint() + 1);
    for (;;) {
        const qsizetype at = bytes.size();
        // Up to n bytes, but no more than one beyond the limit: that one tells
        // that the file is too large.
        const qsizetype left = max_bytes - at;
        const auto at_most_one_beyond = [left](qsizetype n) { return left < n ? left + 1 : n; };
        if (bytes.capacity() - at < at_most_one_beyond(READ_CHUNK_SIZE))
            bytes.reserve(at + at_most_one_beyond(std::max(at, READ_CHUNK_SIZE)));
        bytes.resize(bytes.capacity());
        const qsizetype got = file.read(bytes.data() + at, at_most_one_beyond(bytes.size() - at));
        bytes.resize(got < 0 ? at : at + got);
        if (got < 0 || bytes.size() > max_bytes)
            return std::nullopt;
        if (file.atEnd())
            return bytes;
    }
}

} // namespace files
