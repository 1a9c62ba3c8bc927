// The files the virtual board shows: directories that list their entries in
// the order they were added (as sysfs does, unsorted), regular files,
// symbolic links resolved like the kernel resolves them, and character
// device nodes. Not thread-safe: the board guards it.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Kelvora::Virtual {

class VirtualFilesystem {
public:
    enum class Kind { Directory, File, Symlink, CharDevice };

    struct Node {
        Kind kind = Kind::Directory;
        std::string content;             // File: the bytes; Symlink: the target
        dev_t rdev = 0;                  // CharDevice: major and minor
        int read_error = 0;              // File: opens, but reading fails with this errno
        std::vector<std::string> order;  // Directory: entry names as added
        std::map<std::string, std::unique_ptr<Node>> entries;
    };

    VirtualFilesystem();

    // Each adder creates the missing parent directories and replaces an
    // existing entry of the same name (keeping its place in the listing).
    void addFile(const std::string& path, const std::string& content);
    // A file that opens but whose read fails with `error`, as a sysfs
    // attribute does whose driver refuses to show it.
    void addUnreadableFile(const std::string& path, int error);
    void addSymlink(const std::string& path, const std::string& target);
    void addCharDevice(const std::string& path, unsigned major, unsigned minor);
    void addDirectory(const std::string& path);
    // Removes an entry: false when there is none.
    bool remove(const std::string& path);

    // The node a path names, following symbolic links (the last component
    // too when `follow_last`); null with *error = ENOENT, ENOTDIR or ELOOP.
    const Node* lookup(const std::string& path, bool follow_last, int* error) const;

    // The seam's views, each 0 or -errno.
    // readFile sets *opened (when given) as the seam's readFile does.
    int readFile(const std::string& path, std::string& out, size_t max_bytes,
                 bool* opened = nullptr) const;
    int listDirectory(const std::string& path, std::vector<std::string>& names) const;
    int readlink(const std::string& path, std::string& target) const;

private:
    Node* makeParents(const std::string& path, std::string* leaf);
    Node* place(const std::string& path, Kind kind);

    Node root_;
};

}  // namespace Kelvora::Virtual
