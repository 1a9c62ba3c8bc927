/*
 * Finds I2C buses, opens their /dev/i2c-N nodes and sends i2c-dev requests, all through a
 * SystemSeam. lookupI2cBus() takes a number directly and hands other text to lookupByName(), which
 * searches the list gatherI2cAdapters() builds from /proc/bus/i2c or, when that cannot be read,
 * from sysfs. The request functions need a descriptor opened through the same seam, and turn a
 * negative result into a message plus the same code. Nothing is kept between calls, so a lookup by
 * name reads the lists afresh.
 */
#include "platform/i2c_helpers.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/diagnostics.hpp"
#include "platform/system_seam.hpp"

namespace Kelvora {

namespace {

constexpr const char* kProcBusI2c = "/proc/bus/i2c";
constexpr const char* kProcMounts = "/proc/mounts";
// Longest line, in characters, taken from /proc/bus/i2c and from a name file.
constexpr size_t kAdapterLineMax = 119;
// Longest line taken from /proc/mounts, and longest sysfs path built.
constexpr size_t kMountLineMax = 254;
constexpr size_t kPathMax = 254;
// Bound on what is read of a procfs listing; far above any real one.
constexpr size_t kProcFileMax = 1 << 20;
// Largest bus number accepted, 1048575; it also keeps the cast to int in lookupI2cBus() free of
// overflow.
constexpr unsigned long kBusMax = 0xFFFFF;

// Splits text into the pieces successive fgets calls with a buffer of
// max + 1 characters would return: at most `max` characters, each ending
// after a newline when one comes within them.
class LineChunks {
public:
    LineChunks(std::string_view text, size_t max) : text_(text), max_(max) {}
    // The views point into the text given to the constructor, which must outlive them. With max
    // 119, a line of 150 characters and its newline comes as 119 characters, then 31 and the
    // newline.
    bool next(std::string_view& line) {
        if (text_.empty()) return false;
        size_t n = std::min(text_.size(), max_);
        const size_t nl = text_.substr(0, n).find('\n');
        if (nl != std::string_view::npos) n = nl + 1;
        line = text_.substr(0, n);
        text_.remove_prefix(n);
        return true;
    }

private:
    std::string_view text_;
    size_t max_;
};

// Formats a path of at most kPathMax characters: false when it would be longer.
template <typename... Args>
bool formatPath(char (&out)[kPathMax + 1], const char* format, Args... args) {
    const int n = std::snprintf(out, sizeof out, format, args...);
    return n >= 0 && static_cast<size_t>(n) <= kPathMax;
}

// Fills the list from /proc/bus/i2c: false when that file cannot be read.
bool gatherFromProcBus(SystemSeam& seam, std::vector<I2cAdapter>& adapters) {
    std::string text;
    if (seam.readFile(kProcBusI2c, text, kProcFileMax) < 0) return false;
    LineChunks lines(text, kAdapterLineMax);
    std::string_view line;
    while (lines.next(line)) {
        // The fields are found from the right: with tabs between i2c-3, i2c, Bus A and Algo, last
        // is 15 and second is 9, so the name is the 5 characters from 10. The checks for 0 come
        // before each "- 1", which would otherwise wrap around and search the whole line again.
        const size_t last = line.rfind('\t');
        if (last == std::string_view::npos || last == 0) continue;
        const size_t second = line.rfind('\t', last - 1);
        if (second == std::string_view::npos || second == 0 ||
            line.rfind('\t', second - 1) == std::string_view::npos)
            continue;
        std::string_view name = line.substr(second + 1, last - second - 1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\n')) name.remove_suffix(1);
        char head[kAdapterLineMax + 1];
        const size_t n = std::min(line.size(), kAdapterLineMax);
        std::memcpy(head, line.data(), n);
        head[n] = '\0';
        int nr;
        if (std::sscanf(head, "i2c-%d", &nr) != 1) continue;
        adapters.push_back(I2cAdapter{nr, std::string(name)});
    }
    // True even when no line gave an adapter: a readable but empty listing does not lead on to
    // sysfs.
    return true;
}

// The mount point of sysfs from /proc/mounts, or false.
bool findSysfsMount(SystemSeam& seam, char (&mount)[kMountLineMax + 1]) {
    std::string text;
    if (seam.readFile(kProcMounts, text, kProcFileMax) < 0) return false;
    LineChunks lines(text, kMountLineMax);
    std::string_view line;
    while (lines.next(line)) {
        char buf[kMountLineMax + 1];
        std::memcpy(buf, line.data(), line.size());
        buf[line.size()] = '\0';
        char type[kMountLineMax + 1];
        // "sysfs /sys sysfs rw 0 0" gives mount "/sys" and type "sysfs"; skipped fields do not
        // count, hence 2. The widths of 254 must change with kMountLineMax. Lines that do not
        // match also overwrite `mount`, so it means something only when the result is true.
        if (std::sscanf(buf, "%*[^ ] %254[^ ] %254[^ ] %*s\n", mount, type) == 2 &&
            strcasecmp(type, "sysfs") == 0)
            return true;
    }
    return false;
}

// Reads an adapter's name file into `name`: 1 when read, 0 when the file
// does not open, -1 when it opened but could not be read or held nothing.
int readAdapterName(SystemSeam& seam, const char* path, std::string& name) {
    bool opened = false;
    // `opened` separates a file that does not open, after which the caller tries another place,
    // from one that refuses the read, which ends the search.
    if (seam.readFile(path, name, kAdapterLineMax, &opened) < 0) return opened ? -1 : 0;
    if (name.empty()) return -1;
    const size_t nl = name.find('\n');
    if (nl != std::string::npos) name.resize(nl);
    return 1;
}

// Finds and reads the name file of one i2c-dev class entry: true with the
// name, false to pass the entry over.
bool adapterNameOf(SystemSeam& seam, const char* dir, const char* entry, std::string& name) {
    char path[kPathMax + 1];
    // Three places are tried in turn: the entry's own name file, the one under device, and those
    // of the i2c-* children of device. Only 0 moves on to the next; -1 ends the search with `path`
    // still naming the failed file for the message.
    int found = 0;
    if (!formatPath(path, "%s/%s/name", dir, entry)) return false;
    found = readAdapterName(seam, path, name);
    if (found == 0) {
        if (!formatPath(path, "%s/%s/device/name", dir, entry)) return false;
        found = readAdapterName(seam, path, name);
    }
    if (found == 0) {
        char device_dir[kPathMax + 1];
        std::vector<std::string> children;
        if (!formatPath(device_dir, "%s/%s/device", dir, entry) ||
            seam.listDirectory(device_dir, children) < 0)
            return false;
        for (const std::string& child : children) {
            if (child.compare(0, 4, "i2c-") != 0) continue;
            if (!formatPath(path, "%s/%s/device/%s/name", dir, entry, child.c_str())) return false;
            found = readAdapterName(seam, path, name);
            if (found != 0) break;
        }
    }
    if (found < 0) writeDiagnostic("%s: read error\n", path);
    return found > 0;
}

void gatherFromSysfs(SystemSeam& seam, std::vector<I2cAdapter>& adapters) {
    char mount[kMountLineMax + 1];
    if (!findSysfsMount(seam, mount)) return;
    char dir[kPathMax + 1];
    std::vector<std::string> entries;
    if (!formatPath(dir, "%s/class/i2c-dev", mount) || seam.listDirectory(dir, entries) < 0) return;
    for (const std::string& entry : entries) {
        if (entry == "." || entry == "..") continue;
        std::string name;
        if (!adapterNameOf(seam, dir, entry.c_str(), name)) continue;
        int nr;
        if (std::sscanf(entry.c_str(), "i2c-%d", &nr) != 1) continue;
        adapters.push_back(I2cAdapter{nr, std::move(name)});
    }
}

// Compares names exactly and scans on after the first match, so that a second one is noticed and
// refused with -4 instead of picking a bus by list order.
int lookupByName(SystemSeam& seam, const char* text) {
    std::vector<I2cAdapter> adapters;
    if (gatherI2cAdapters(seam, adapters) < 0) {
        writeDiagnosticText("Error: Out of memory!\n");
        return -2;
    }
    int found = -1;
    for (const I2cAdapter& adapter : adapters) {
        if (adapter.name != text) continue;
        if (found >= 0) {
            writeDiagnosticText("Error: I2C bus name is not unique!\n");
            return -4;
        }
        found = adapter.nr;
    }
    if (found < 0) {
        writeDiagnosticText("Error: I2C bus name doesn't match any bus present!\n");
        return -1;
    }
    return found;
}

// An adapter request whose argument is a plain number rather than a pointer.
int valueRequest(SystemSeam& seam, int file, unsigned long request, long value) {
    // The number travels in the pointer argument itself, so a seam must take it as a value for
    // these requests.
    return seam.ioctl(file, request, reinterpret_cast<void*>(static_cast<intptr_t>(value)));
}

// Sets an adapter value, `fallback` when `value` is 0; the message shows the
// value as passed.
int setAdapterValue(SystemSeam& seam, int file, unsigned long request, const char* what, int value,
                    int fallback) {
    const int rc = valueRequest(seam, file, request, value ? value : fallback);
    if (rc < 0) {
        writeDiagnostic("Error: Could not set %s to %d: %s\n", what, value, std::strerror(-rc));
        return rc;
    }
    return 0;
}

}  // namespace

// Clearing first keeps a reused list from mixing old and new adapters. Running out of memory
// becomes a return code here, with the partial list dropped; other exceptions pass through.
int gatherI2cAdapters(SystemSeam& seam, std::vector<I2cAdapter>& adapters) {
    adapters.clear();
    try {
        if (!gatherFromProcBus(seam, adapters)) gatherFromSysfs(seam, adapters);
    } catch (const std::bad_alloc&) {
        adapters.clear();
        adapters.shrink_to_fit();
        return -ENOMEM;
    }
    return 0;
}

// The caller owns the descriptor returned. `quiet` drops only the messages; the error code comes
// back either way.
int openI2cDev(SystemSeam& seam, int i2cbus, char* filename, size_t size, int quiet) {
    if (!filename || size == 0) return -EINVAL;
    std::snprintf(filename, size, "/dev/i2c-%d", i2cbus);
    const int fd = seam.open(filename, O_RDWR);
    if (fd < 0 && !quiet) {
        const int err = -fd;
        if (err == ENOENT) {
            writeDiagnostic("Error: Could not open file `/dev/i2c-%d': %s\n", i2cbus,
                            std::strerror(ENOENT));
        } else {
            writeDiagnostic("Error: Could not open file `%s': %s\n", filename, std::strerror(err));
            if (err == EACCES) writeDiagnosticText("Run as root?\n");
        }
    }
    return fd;
}

int getI2cFunctionality(SystemSeam& seam, int file, unsigned long* funcs) {
    // Unlike the requests sent by valueRequest(), I2C_FUNCS writes its result through the pointer,
    // so `funcs` must point to an unsigned long.
    const int rc = seam.ioctl(file, I2C_FUNCS, funcs);
    if (rc < 0) {
        writeDiagnostic("Error: Could not get adapter functionality: %s\n", std::strerror(-rc));
        return rc;
    }
    return 0;
}

int setI2cSlaveAddr(SystemSeam& seam, int file, int address, int force) {
    // The kernel refuses I2C_SLAVE with EBUSY when a driver has claimed the address;
    // I2C_SLAVE_FORCE sets it all the same.
    const int rc = valueRequest(seam, file, force ? I2C_SLAVE_FORCE : I2C_SLAVE, address);
    if (rc < 0) {
        writeDiagnostic("Error: Could not set address to 0x%02x: %s\n", address,
                        std::strerror(-rc));
        return rc;
    }
    return 0;
}

int setI2cAdapterTimeout(SystemSeam& seam, int file, int timeout) {
    return setAdapterValue(seam, file, I2C_TIMEOUT, "timeout", timeout, 3);
}

int setI2cAdapterRetries(SystemSeam& seam, int file, int retries) {
    return setAdapterValue(seam, file, I2C_RETRIES, "retries", retries, 2);
}

// Base 0 reads "0x10" as 16 and "010" as 8. Text that strtoul does not use up, such as "1a" or
// "09", is looked up as a name, as is empty or null text. "-1" wraps to the largest unsigned long
// and so fails the kBusMax check.
int lookupI2cBus(SystemSeam& seam, const char* text) {
    if (!text) text = "";
    char* end = nullptr;
    const unsigned long bus = std::strtoul(text, &end, 0);
    if (*text == '\0' || *end != '\0') return lookupByName(seam, text);
    if (bus > kBusMax) {
        writeDiagnosticText("Error: I2C bus out of range!\n");
        return -2;
    }
    return static_cast<int>(bus);
}

// Without a prefix the number is decimal, so "50" is address 0x32 while "0x50" is 80. Null or
// empty text parses as 0, and overflowing text stops at the limits of long, so both are reported
// as out of range.
int parseChipAddress(const char* text) {
    if (!text) text = "";
    char* end = nullptr;
    const long address = std::strtol(text, &end, 0);
    if (*end != '\0') {
        writeDiagnosticText("Error: Chip address is not a number!\n");
        return -1;
    }
    if (address < 0x03 || address > 0x77) {
        writeDiagnosticText("Error: Chip address out of range (0x03-0x77)!\n");
        return -2;
    }
    return static_cast<int>(address);
}

}  // namespace Kelvora

extern "C" {

// The shared_ptr from processSeam() lives until the call returns, so the seam stays alive even if
// another is installed meanwhile; the wrappers below rely on the same.
int i2c_open_i2c_dev(int i2cbus, char* filename, size_t size, int quiet) {
    return Kelvora::openI2cDev(*Kelvora::processSeam(), i2cbus, filename, size, quiet);
}

int i2c_get_functionality(int file, unsigned long* funcs) {
    return Kelvora::getI2cFunctionality(*Kelvora::processSeam(), file, funcs);
}

int i2c_set_slave_addr(int file, int address, int force) {
    return Kelvora::setI2cSlaveAddr(*Kelvora::processSeam(), file, address, force);
}

int i2c_set_adapter_timeout(int file, int timeout) {
    return Kelvora::setI2cAdapterTimeout(*Kelvora::processSeam(), file, timeout);
}

int i2c_set_adapter_retries(int file, int retries) {
    return Kelvora::setI2cAdapterRetries(*Kelvora::processSeam(), file, retries);
}
}
