// A take recorded by `kelvora record --raw`, as the virtual sensor replays
// it: the raw captures of the `/kelvora/raw` topic of an MCAP file, turned
// back into the sensor's sample words, and the times they were taken at.
//
// Only the part of MCAP that our recorder writes is read:
// - the data section, record by record from the start (a summary section and
//   the index records are skipped, so a take whose recorder was killed before
//   it closed the file plays up to its last whole record);
// - Schema, Channel and Message records, at top level or inside Chunk
//   records whose compression is none, "zstd" or "lz4" (the last two when the
//   library was built with libzstd and liblz4);
// - messages of the channel `/kelvora/raw`: encoding "cdr", schema
//   `sensor_msgs/msg/Image` (ros2msg), little-endian CDR, image encoding
//   "16SC1", `step` = 2 x width, one capture per message: 240 x 720 (the
//   240 x 180 sensor's four phase frames, row 4 r + k holding row r of frame
//   k, as the library's raw plane gives them) or the 640 x 480 sensor's raw
//   capture (640 or 320 wide, 2405, 4810, 1205 or 2410 rows), whose words,
//   when a Jetson recorded them shifted left by 4, are shifted back;
// - the message's log time, in nanoseconds, as the capture's time.
// Anything else is refused with one line that says what was found, quoting
// only the printable characters of what the file holds.
//
// Takes come from other machines and are read as hostile: only a regular
// file is opened (without blocking, so a FIFO never stalls the camera's
// construction), no allocation is larger than what the file can hold, a
// chunk decompresses to at most kMaxChunkBytes, and all chunks together to at
// most kMaxExpansion times the file's size (plus one chunk), so indexing
// costs one read and one chunk's memory. A read during the replay that no
// longer matches the index (the file was cut or rewritten) fails rather than
// giving zeros.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Kelvora::Virtual {

enum class SensorKind;

// A file opened read-only without blocking and read by offset.
class TakeFile {
public:
    TakeFile() = default;
    ~TakeFile();
    TakeFile(const TakeFile&) = delete;
    TakeFile& operator=(const TakeFile&) = delete;

    // Opens `path` when it is a regular file: true, or false with `why` set.
    bool open(const std::string& path, std::string* why);
    // Its size when it was opened.
    uint64_t size() const { return size_; }
    // Exactly `length` bytes at `offset` into `out` (resized); false when
    // they lie past the size it was opened with or cannot be read now.
    bool readAt(uint64_t offset, size_t length, std::vector<uint8_t>& out) const;

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

class RecordedTake {
public:
    // The largest decompressed chunk read: our recorder's chunks hold about
    // 1 MiB and one capture (6.2 MB at most).
    static constexpr uint64_t kMaxChunkBytes = uint64_t{16} << 20;
    // A take's chunks expand to at most this many times the file's size:
    // sensor samples compress a few times, a capture of zeros about 5000
    // times, a decompression bomb without bound.
    static constexpr uint64_t kMaxExpansion = 16384;

    // Indexes the take at `path`; null with `error` set (one line) when the
    // file is not a take this reader plays.
    static std::shared_ptr<const RecordedTake> open(const std::string& path, std::string* error);

    const std::string& path() const { return path_; }
    SensorKind sensor() const { return sensor_; }
    // Size of one recorded raw image (240 x 720 for the 240 x 180 sensor).
    int width() const { return width_; }
    int rows() const { return rows_; }
    size_t size() const { return entries_.size(); }

    // Time from capture `i` to the next one; after the last, the take's mean
    // interval (it plays in a loop). Kept within the sensor's 10 ms to 1 s.
    std::chrono::nanoseconds gapAfter(size_t i) const;

    // Capture `i` as the sensor delivers it: the four phase frames of 240 x
    // 180 words back to back, or the 640 x 480 sensor's raw words. `out` is
    // resized. False (and zeros) when the file can no longer be read or no
    // longer holds the message the index found there.
    bool capture(size_t i, std::vector<uint16_t>& out) const;

    // Where a message record's content (after its opcode and length) lies:
    // in the file (`chunk` == kNoChunk) or in the decompressed records of the
    // chunk at that offset.
    struct Entry {
        uint64_t time_ns = 0;
        uint64_t chunk = 0;
        uint64_t offset = 0;
        uint64_t length = 0;
    };
    static constexpr uint64_t kNoChunk = ~uint64_t{0};

private:
    RecordedTake() = default;
    // The content of entry `e`'s message record, checked against the index.
    bool readMessage(const Entry& e, std::vector<uint8_t>& content) const;

    std::string path_;
    SensorKind sensor_{};
    int width_ = 0, rows_ = 0;
    unsigned vga_shift_ = 0;  // 4 for a 640 x 480 take recorded on a Jetson
    uint16_t raw_channel_ = 0;
    std::vector<Entry> entries_;

    mutable std::mutex mutex_;
    TakeFile file_;
    mutable uint64_t cached_chunk_ = kNoChunk;
    mutable std::vector<uint8_t> chunk_records_;
};

}  // namespace Kelvora::Virtual
