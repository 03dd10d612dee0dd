#include "file_writing.h"

#include "platform.h"

#include <QFile>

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
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

} // namespace

void write_over(const QString &path, std::string_view bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered) || !write_all(file, bytes))
        cannot_write(path, file.errorString());
}

void write_new_whole(const QString &path, std::string_view bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        cannot_write(path, file.errorString());
    if (!write_all(file, bytes)) {
        const QString reason = file.errorString();
        file.close();
        file.remove();
        cannot_write(path, reason);
    }
}

void make_folder(const QString &folder)
{
    std::error_code error;
    std::filesystem::create_directories(platform::to_fs_path(folder), error);
    if (error)
        throw std::runtime_error(u"Cannot create folder %1: "_s.arg(folder).toStdString() + error.message());
}

bool name_taken(const QString &path)
{
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(platform::to_fs_path(path), error));
}

} // namespace file_writing
