#pragma once

// Making files and folders, with failures that carry the path and the system's reason.

#include <QString>
#include <QFile>

#include <string_view>

namespace file_writing {

// Over the earlier file of the same name, emptied first, with no temporary
// file: the cache records and the watch file are read by the AI worker under
// their own names. Throws std::runtime_error when the file cannot be written.
void write_over(const QString &path, std::string_view bytes);

// A new file that appears under its name only whole: the bytes go to a
// temporary file beside it, which commit() puts on disk and renames, never
// over an existing file. Until then, and after any failure, the name is
// untouched and the temporary file is removed. Every method throws
// std::runtime_error with the path and the system's reason.
class NewWholeFile
{
public:
    explicit NewWholeFile(const QString &path);
    NewWholeFile(const NewWholeFile &) = delete;
    NewWholeFile &operator=(const NewWholeFile &) = delete;
    ~NewWholeFile();

    void append(std::string_view bytes);
    void commit();

private:
    QString path;
    QFile file;
    bool committed = false;
};

// Makes the folder and the folders above it that are missing. Throws
// std::runtime_error when one cannot be made.
void make_folder(const QString &folder);

// Whether something has that name; a link counts even when it leads nowhere.
bool name_taken(const QString &path);

} // namespace file_writing
