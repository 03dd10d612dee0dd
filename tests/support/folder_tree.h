#pragma once

// Everything below a folder, to compare before and after; and a folder made
// from a short description of its entries.

#include <QString>
#include <QStringList>

#include <filesystem>
#include <map>
#include <string>

namespace test_support {

struct TreeEntry {
    enum class Kind { File, Folder, Link, Other };
    Kind kind = Kind::Other;
    std::string content;  // a file's bytes, a link's target
    bool operator==(const TreeEntry &) const = default;
};

// By path relative to the root, "/" between parts; links are not followed.
using FolderTree = std::map<std::string, TreeEntry>;

FolderTree folder_tree(const std::filesystem::path &root);
FolderTree folder_tree(const QString &root);

// Makes the folder and in it, for each entry, "dir:NAME" a folder, "file:NAME"
// an empty file, "link:NAME>TARGET" a link to the entry TARGET and
// "broken:NAME" a link that leads nowhere. An entry that cannot be made ends
// the test run.
void make_entries(const QString &folder, const QStringList &entries);

} // namespace test_support
