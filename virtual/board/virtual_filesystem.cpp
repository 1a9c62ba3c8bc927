/*
 * Keeps a tree of nodes in memory and answers path queries on it. Additions run through place,
 * which has makeParents find or build the directory for the last name. Queries run through lookup,
 * the one place where links are followed, and its callers turn the errno it reports into a
 * negative result. A directory stores each name twice, in entries for finding and in order for
 * listing, so both have to change together.
 */
#include "virtual/board/virtual_filesystem.hpp"

#include <sys/sysmacros.h>

#include <cerrno>

namespace Kelvora::Virtual {

namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel, then ELOOP

// Empty components are dropped, so leading, doubled and trailing slashes make no difference:
// "/a//b/" gives a and b, while "/" gives an empty list.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

}  // namespace

VirtualFilesystem::VirtualFilesystem() {
    root_.kind = Kind::Directory;
}

// Returns the directory that is to hold the last component, whose name goes to leaf. Null means
// that the path has no component, or that an existing non-directory (a link counts as one) stands
// in the way. Nothing has been created in that case, since no obstacle can exist below a newly
// made directory.
VirtualFilesystem::Node* VirtualFilesystem::makeParents(const std::string& path,
                                                        std::string* leaf) {
    std::vector<std::string> parts = splitPath(path);
    if (parts.empty()) return nullptr;
    Node* dir = &root_;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        auto it = dir->entries.find(parts[i]);
        if (it == dir->entries.end()) {
            auto node = std::make_unique<Node>();
            node->kind = Kind::Directory;
            dir->order.push_back(parts[i]);
            it = dir->entries.emplace(parts[i], std::move(node)).first;
        }
        dir = it->second.get();
        if (dir->kind != Kind::Directory) return nullptr;
    }
    *leaf = parts.back();
    return dir;
}

VirtualFilesystem::Node* VirtualFilesystem::place(const std::string& path, Kind kind) {
    std::string leaf;
    Node* dir = makeParents(path, &leaf);
    if (!dir) return nullptr;
    auto it = dir->entries.find(leaf);
    if (it == dir->entries.end()) {
        dir->order.push_back(leaf);
        it = dir->entries.emplace(leaf, std::make_unique<Node>()).first;
    } else if (kind == Kind::Directory && it->second->kind == Kind::Directory) {
        // A directory added again keeps its children. In any other clash the node is reset to a
        // blank one, which drops its old content and whatever was below it.
        return it->second.get();
    } else {
        *it->second = Node();
    }
    // Needed after a reset too, because a blank node starts out as a directory.
    it->second->kind = kind;
    return it->second.get();
}

void VirtualFilesystem::addFile(const std::string& path, const std::string& content) {
    if (Node* n = place(path, Kind::File)) n->content = content;
}

void VirtualFilesystem::addUnreadableFile(const std::string& path, int error) {
    if (Node* n = place(path, Kind::File)) n->read_error = error;
}

void VirtualFilesystem::addSymlink(const std::string& path, const std::string& target) {
    if (Node* n = place(path, Kind::Symlink)) n->content = target;
}

void VirtualFilesystem::addCharDevice(const std::string& path, unsigned major, unsigned minor) {
    if (Node* n = place(path, Kind::CharDevice)) n->rdev = makedev(major, minor);
}

void VirtualFilesystem::addDirectory(const std::string& path) {
    place(path, Kind::Directory);
}

bool VirtualFilesystem::remove(const std::string& path) {
    std::string leaf;
    Node* dir = makeParents(path, &leaf);
    if (!dir || dir->entries.erase(leaf) == 0) return false;
    // Erasing the map entry destroyed the node and everything below it; the name must leave order
    // as well, or listDirectory would go on showing it.
    for (auto it = dir->order.begin(); it != dir->order.end(); ++it) {
        if (*it == leaf) {
            dir->order.erase(it);
            break;
        }
    }
    return true;
}

const VirtualFilesystem::Node* VirtualFilesystem::lookup(const std::string& path, bool follow_last,
                                                         int* error) const {
    // Walks the components left to right; a symbolic link's target replaces
    // the link, relative to the directory holding it.
    std::vector<std::string> pending = splitPath(path);
    // The nodes from the root down to the current position, so ".." is a pop; the root itself is
    // never popped.
    std::vector<const Node*> stack{&root_};
    int hops = 0;
    size_t i = 0;
    while (i < pending.size()) {
        const std::string part = pending[i];
        if (part == ".") {
            ++i;
            continue;
        }
        if (part == "..") {
            if (stack.size() > 1) stack.pop_back();
            ++i;
            continue;
        }
        const Node* dir = stack.back();
        if (dir->kind != Kind::Directory) {
            *error = ENOTDIR;
            return nullptr;
        }
        auto it = dir->entries.find(part);
        if (it == dir->entries.end()) {
            *error = ENOENT;
            return nullptr;
        }
        const Node* node = it->second.get();
        const bool last = i + 1 == pending.size();
        if (node->kind == Kind::Symlink && (!last || follow_last)) {
            // Forty links are followed and the next one fails, which also ends the walk on a link
            // that points to itself.
            if (++hops > kMaxLinkHops) {
                *error = ELOOP;
                return nullptr;
            }
            // The link is not pushed, so the top of the stack is still the directory holding it.
            // With /a/b/l pointing to "../c", the walk of /a/b/l/x stands at /a/b, pending becomes
            // "..", "c", "x", and the result is /a/c/x.
            std::vector<std::string> rest(pending.begin() + static_cast<long>(i) + 1,
                                          pending.end());
            pending = splitPath(node->content);
            if (!node->content.empty() && node->content[0] == '/') {
                stack.resize(1);
            }
            pending.insert(pending.end(), rest.begin(), rest.end());
            i = 0;
            continue;
        }
        stack.push_back(node);
        ++i;
    }
    return stack.back();
}

// `out` changes only on success and holds at most max_bytes bytes. A missing path or a device node
// leaves *opened false, while a directory or an unreadable file sets it true before failing.
int VirtualFilesystem::readFile(const std::string& path, std::string& out, size_t max_bytes,
                                bool* opened) const {
    if (opened) *opened = false;
    int error = 0;
    const Node* n = lookup(path, true, &error);
    if (!n) return -error;
    if (n->kind == Kind::CharDevice) return -EINVAL;
    // A directory opens for reading on Linux; its read fails.
    if (opened) *opened = true;
    if (n->kind == Kind::Directory) return -EISDIR;
    if (n->read_error) return -n->read_error;
    out = n->content.substr(0, max_bytes);
    return 0;
}

int VirtualFilesystem::listDirectory(const std::string& path,
                                     std::vector<std::string>& names) const {
    int error = 0;
    const Node* n = lookup(path, true, &error);
    if (!n) return -error;
    if (n->kind != Kind::Directory) return -ENOTDIR;
    // Cleared only once the path has proved to be a directory, so a failure leaves the caller's
    // list alone.
    names.clear();
    names.push_back(".");
    names.push_back("..");
    names.insert(names.end(), n->order.begin(), n->order.end());
    return 0;
}

int VirtualFilesystem::readlink(const std::string& path, std::string& target) const {
    int error = 0;
    // The last component is not followed, otherwise the link itself could never be seen; links
    // earlier in the path still are.
    const Node* n = lookup(path, false, &error);
    if (!n) return -error;
    if (n->kind != Kind::Symlink) return -EINVAL;
    target = n->content;
    return 0;
}

}  // namespace Kelvora::Virtual
