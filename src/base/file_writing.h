#pragma once

// Writing whole files, with failures that carry the path and the system's reason.

#include <QString>

#include <string_view>

namespace file_writing {

// Over the earlier file of the same name, emptied first, with no temporary
// file: the cache records and the watch file are read by the AI worker under
// their own names. Throws std::runtime_error when the file cannot be written.
void write_over(const QString &path, std::string_view bytes);

// A new file that exists only whole: a write that fails part-way removes it
// again. Throws std::runtime_error, also when something of that name exists.
void write_new_whole(const QString &path, std::string_view bytes);

} // namespace file_writing
