#include "support/folder_tree.h"

#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace test_support {

namespace {

TreeEntry entryAt(const fs::directory_entry &entry)
{
    const fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status))
        return {TreeEntry::Kind::Link, fs::read_symlink(entry.path()).generic_string()};
    if (fs::is_directory(status))
        return {TreeEntry::Kind::Folder, {}};
    if (fs::is_regular_file(status)) {
        std::ifstream file(entry.path(), std::ios::binary);
        return {TreeEntry::Kind::File, {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()}};
    }
    return {TreeEntry::Kind::Other, {}};
}

} // namespace

FolderTree folder_tree(const fs::path &root)
{
    FolderTree tree;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root))
        tree[entry.path().lexically_relative(root).generic_string()] = entryAt(entry);
    return tree;
}

FolderTree folder_tree(const QString &root)
{
    return folder_tree(fs::path(root.toStdU16String()));
}

} // namespace test_support
