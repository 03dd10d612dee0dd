#pragma once

// Making files and folders, with failures that carry the path and the system's reason.

#include <QString>

#include <string_view>

namespace file_writing {

// Over the earlier file of the same name, emptied first, with no temporary
// file: the cache records and the watch file are read by the AI worker under
// their own names. Throws std::runtime_error when the file cannot be written.
void write_over(const QString &path, std::string_view bytes);

// A new file, removed again when a write fails part-way, so that no part of a
// file stays behind (while it is written, a reader may see a part). Throws
// std::runtime_error, also when something of that name exists.
void write_new_whole(const QString &path, std::string_view bytes);

// Makes the folder and the folders above it that are missing. Throws
// std::runtime_error when one cannot be made.
void make_folder(const QString &folder);

// Whether something has that name; a link counts even when it leads nowhere.
bool name_taken(const QString &path);

} // namespace file_writing
