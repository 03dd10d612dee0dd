#pragma once

// Everything below a folder, to compare before and after.

#include <QString>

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

} // namespace test_support
