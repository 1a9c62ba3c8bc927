/*
 * Opens an MCAP recording of raw sensor images and hands its captures back as the words the sensor
 * delivered. Opening walks the records once, checks the messages on the raw topic and keeps just
 * the time and place of each one, so a long take costs little memory. A capture is read again from
 * the file when it is asked for, through a cache of one decompressed chunk that a mutex guards,
 * and its image layout is then undone for the sensor that took it. Sizes stated in the file are
 * bounded before buffers of that size are made.
 */
#include "virtual/board/recorded_take.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#ifdef KELVORA_REPLAY_ZSTD
#include <zstd.h>
#endif
#ifdef KELVORA_REPLAY_LZ4
#include <lz4frame.h>
#endif

#include "device/sensor_modes.hpp"
#include "virtual/board/vga_render.hpp"
#include "virtual/board/virtual_camera_text.hpp"
#include "virtual/board/virtual_options.hpp"

namespace Kelvora::Virtual {

namespace {

constexpr uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
constexpr char kRawTopic[] = "/kelvora/raw";
constexpr char kImageSchema[] = "sensor_msgs/msg/Image";

// The record kinds the walk acts on; a record with another opcode is stepped over by its length.
enum Opcode : uint8_t {
    kFooter = 0x02,
    kSchema = 0x03,
    kChannel = 0x04,
    kMessage = 0x05,
    kChunk = 0x06,
    kDataEnd = 0x0F,
};

// 1 + 8 bytes. Stored offsets point at a record's content, so the record itself begins 9 bytes
// before.
constexpr size_t kRecordHeader = 9;           // opcode and 64-bit length
// 2 + 4 + 8 + 8 bytes; the CDR image follows directly.
constexpr size_t kMessageHeader = 22;         // channel, sequence, log and publish time
constexpr uint64_t kMaxRecord = 1ull << 30;   // no record of ours comes near this
constexpr int64_t kMinGapNs = 10'000'000;     // the sensor's highest rate, 100 per second
constexpr int64_t kMaxGapNs = 1'000'000'000;  // a pause in the take plays as one second

constexpr int kHqvgaWidth = 240, kHqvgaHeight = 180, kHqvgaPhases = 4;

// Little-endian fields of a record, every read bounds-checked.
class FieldReader {
public:
    FieldReader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    bool u16(uint16_t* v) { return take(v); }
    bool u32(uint32_t* v) { return take(v); }
    bool u64(uint64_t* v) { return take(v); }
    bool str(std::string* s) {
        uint32_t len = 0;
        // pos_ never exceeds n_, so the subtraction cannot wrap, whereas pos_ + len could on a
        // huge length. The same form is used in skip and take.
        if (!u32(&len) || len > n_ - pos_) return false;
        s->assign(reinterpret_cast<const char*>(p_ + pos_), len);
        pos_ += len;
        return true;
    }
    // Takes the full 64-bit length and compares it before narrowing, so a length beyond size_t
    // cannot be cut down to one that fits.
    bool skip(uint64_t len) {
        if (len > n_ - pos_) return false;
        pos_ += static_cast<size_t>(len);
        return true;
    }
    size_t pos() const { return pos_; }
    size_t left() const { return n_ - pos_; }

private:
    template <typename T>
    bool take(T* v) {
        if (sizeof(T) > n_ - pos_) return false;
        T x = 0;
        // Built byte by byte, so neither alignment nor the host's byte order matters: the bytes 10
        // 27 (hex) give 0x2710, which is 10000.
        for (size_t i = 0; i < sizeof(T); ++i) x |= static_cast<T>(T{p_[pos_ + i]} << (8 * i));
        *v = x;
        pos_ += sizeof(T);
        return true;
    }
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

// The fields of a CDR-encoded sensor_msgs/msg/Image that the replay needs.
struct ImageView {
    uint32_t width = 0, height = 0;
    std::string encoding;
    // Points into the buffer that was parsed, so the view is good for as long as that buffer is
    // kept unchanged.
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// CDR aligns each field to its size, counted from after the 4-byte
// encapsulation header.
class CdrReader {
public:
    CdrReader(const uint8_t* data, size_t size) : p_(data + 4), n_(size >= 4 ? size - 4 : 0) {}
    bool u8(uint8_t* v) {
        if (pos_ >= n_) return false;
        *v = p_[pos_++];
        return true;
    }
    bool u32(uint32_t* v) {
        // Rounds up to the next multiple of 4: position 13 becomes 16. This can step past the end,
        // which is why pos_ > n_ is tested before the subtraction.
        pos_ = (pos_ + 3) & ~size_t{3};
        if (pos_ > n_ || 4 > n_ - pos_) return false;
        *v = uint32_t{p_[pos_]} | uint32_t{p_[pos_ + 1]} << 8 | uint32_t{p_[pos_ + 2]} << 16 |
             uint32_t{p_[pos_ + 3]} << 24;
        pos_ += 4;
        return true;
    }
    bool str(std::string* s) {
        uint32_t len = 0;
        if (!u32(&len) || len > n_ - pos_) return false;
        // The length counts the terminating zero.
        s->assign(reinterpret_cast<const char*>(p_ + pos_), len ? len - 1 : 0);
        // The position passes the terminating zero too: "16SC1" is stored with length 6 and yields
        // 5 characters.
        pos_ += len;
        return true;
    }
    // Gives a pointer into the message instead of a copy.
    bool bytes(const uint8_t** data, size_t* size) {
        uint32_t len = 0;
        if (!u32(&len) || len > n_ - pos_) return false;
        *data = p_ + pos_;
        *size = len;
        pos_ += len;
        return true;
    }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

bool parseImage(const uint8_t* cdr, size_t size, ImageView* img, std::string* why) {
    // The encapsulation header's first two bytes, 00 01, mark plain little-endian CDR, the one
    // form CdrReader decodes.
    if (size < 4 || cdr[0] != 0x00 || cdr[1] != 0x01) {
        *why = "a raw message is not little-endian CDR";
        return false;
    }
    CdrReader r(cdr, size);
    uint32_t sec = 0, nanosec = 0, step = 0;
    uint8_t big_endian = 0;
    std::string frame_id;
    // CDR has no field tags, so the reads must follow the message definition exactly: stamp, frame
    // id, height before width, encoding, byte order, step, data. The chain stops at the first
    // field that does not fit.
    if (!r.u32(&sec) || !r.u32(&nanosec) || !r.str(&frame_id) || !r.u32(&img->height) ||
        !r.u32(&img->width) || !r.str(&img->encoding) || !r.u8(&big_endian) || !r.u32(&step) ||
        !r.bytes(&img->data, &img->size)) {
        *why = "a raw message is not a whole sensor_msgs/msg/Image";
        return false;
    }
    if (img->encoding != "16SC1" || big_endian != 0) {
        *why = "a raw message has encoding '" + printableText(img->encoding) +
               (big_endian ? "' big-endian" : "'") + ", not 16SC1 little-endian";
        return false;
    }
    // Rows must be packed without padding, as capture computes row positions from the width alone.
    // An image of 240 x 720 needs step 480 and 345600 bytes of data.
    if (step != 2u * img->width || img->size != size_t{step} * img->height) {
        *why = "a raw message's step or data length does not match its " +
               std::to_string(img->width) + " x " + std::to_string(img->height) + " size";
        return false;
    }
    return true;
}

// The raw image sizes a take may hold: "240 x 720, 640 x 2405, ...".
std::string rawSizesText() {
    // Made from the same constants and mode table that sensorForRawSize goes by. Every 640 x 480
    // mode contributes two sizes, one for single and one for dual.
    std::string text =
        std::to_string(kHqvgaWidth) + " x " + std::to_string(kHqvgaPhases * kHqvgaHeight);
    for (const SensorModes::VgaMode& m : SensorModes::kVgaModes)
        for (bool single : {true, false})
            text +=
                ", " + std::to_string(m.width) + " x " + std::to_string(m.facts(single).raw_rows);
    return text;
}

// Which sensor took captures of this raw image size; false for none.
bool sensorForRawSize(uint32_t width, uint32_t rows, SensorKind* kind) {
    if (width == kHqvgaWidth && rows == kHqvgaPhases * kHqvgaHeight) {
        *kind = SensorKind::Hqvga;
        return true;
    }
    // The 640 x 480 sensor's raw capture sizes, from the sensor-mode table.
    int height = 0;
    // decodeVgaRows also reports the height and whether the capture is dual; the caller needs just
    // the yes or no.
    bool dual = false;
    if (decodeVgaRows(static_cast<int>(width), static_cast<int>(rows), &height, &dual)) {
        *kind = SensorKind::Vga;
        return true;
    }
    return false;
}

// Whether a chunk of `size` compressed bytes may declare `uncompressed`: the
// declared size is what is allocated, so it is bounded before anything is.
// `budget` is what the take may still decompress.
bool plausibleChunkSize(const std::string& compression, const uint8_t* src, size_t size,
                        uint64_t uncompressed, uint64_t budget, std::string* why) {
    // The checks go from the cheapest to the one that looks into the data, and all of them run
    // before decompress sizes its output.
    if (compression.empty() && size != uncompressed) {
        *why = "an uncompressed chunk's size does not match its records";
        return false;
    }
    if (uncompressed > RecordedTake::kMaxChunkBytes) {
        *why = "a chunk of " + std::to_string(size) + " bytes claims " +
               std::to_string(uncompressed) + " bytes of records (at most " +
               std::to_string(RecordedTake::kMaxChunkBytes) + ")";
        return false;
    }
    // The cap above bounds one chunk; this bounds the sum, so that many small chunks cannot each
    // expand to the cap.
    if (uncompressed > budget) {
        *why = "its chunks expand to more than " + std::to_string(RecordedTake::kMaxExpansion) +
               " times the file's size";
        return false;
    }
#ifdef KELVORA_REPLAY_ZSTD
    if (compression == "zstd") {
        // A frame that states its content size must state the chunk's.
        const unsigned long long stated = ZSTD_getFrameContentSize(src, size);
        // A frame may leave its size out, and then the check after decompression decides. Data
        // that is no zstd frame yields an error value far above the cap, so it fails this
        // comparison as well.
        if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != uncompressed) {
            *why = "a zstd chunk does not decompress to its stated size";
            return false;
        }
    }
#else
    (void)src;
#endif
    return true;
}

bool decompress(const std::string& compression, const uint8_t* src, size_t size,
                uint64_t uncompressed, uint64_t budget, std::vector<uint8_t>& out,
                std::string* why) {
    if (!plausibleChunkSize(compression, src, size, uncompressed, budget, why)) return false;
    // Exactly the declared size. The decoders below must fill it completely, neither less nor
    // more.
    out.resize(static_cast<size_t>(uncompressed));
    if (compression.empty()) {
        // An empty chunk may come with null pointers, which memcpy must not be given.
        if (size > 0) std::memcpy(out.data(), src, size);
        return true;
    }
#ifdef KELVORA_REPLAY_ZSTD
    if (compression == "zstd") {
        const size_t n = ZSTD_decompress(out.data(), out.size(), src, size);
        // Too much output comes back as an error because the buffer is full, too little as a
        // smaller n; both are refused.
        if (ZSTD_isError(n) || n != out.size()) {
            *why = "a zstd chunk does not decompress to its stated size";
            return false;
        }
        return true;
    }
#endif
#ifdef KELVORA_REPLAY_LZ4
    if (compression == "lz4") {
        LZ4F_dctx* ctx = nullptr;
        if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) {
            *why = "no lz4 decompression context";
            return false;
        }
        // LZ4F_decompress returns 0 once the frame is complete and otherwise a hint for the next
        // input size. Starting at 1 gets the loop going.
        size_t in_pos = 0, out_pos = 0, hint = 1;
        while (hint != 0 && in_pos < size) {
            // Both counts go in as the room available and come back as the bytes consumed and
            // produced.
            size_t in_n = size - in_pos, out_n = out.size() - out_pos;
            hint = LZ4F_decompress(ctx, out.data() + out_pos, &out_n, src + in_pos, &in_n, nullptr);
            // No progress on either side means the output is full or the input is stuck; without
            // this exit the loop would not end.
            if (LZ4F_isError(hint) || (in_n == 0 && out_n == 0)) break;
            in_pos += in_n;
            out_pos += out_n;
        }
        // Errors leave the loop by break and not by return, so the context is freed on those paths
        // too. An error code is nonzero and fails the test below.
        LZ4F_freeDecompressionContext(ctx);
        if (hint != 0 || out_pos != out.size()) {
            *why = "an lz4 chunk does not decompress to its stated size";
            return false;
        }
        return true;
    }
#endif
    // Reached for a compression name this build has no decoder for; the message lists the ones it
    // has.
    std::string known = "uncompressed";
#ifdef KELVORA_REPLAY_ZSTD
    known += ", zstd";
#endif
#ifdef KELVORA_REPLAY_LZ4
    known += ", lz4";
#endif
    *why = "chunks are compressed with '" + printableText(compression) + "'; this build reads " +
           known + " chunks";
    return false;
}

// Walks records and indexes the raw topic's messages.
class TakeIndexer {
public:
    // Fills the take's own entry list by reference. Records must arrive in file order, because a
    // channel is checked against schemas seen before it.
    explicit TakeIndexer(std::vector<RecordedTake::Entry>& entries) : entries_(entries) {}

    // One record; `location` says where its bytes lie for a later read.
    bool record(uint8_t opcode, const uint8_t* content, size_t size, uint64_t chunk,
                uint64_t content_offset, std::string* why) {
        FieldReader r(content, size);
        if (opcode == kSchema) {
            uint16_t id = 0;
            std::string name, encoding;
            if (!r.u16(&id) || !r.str(&name) || !r.str(&encoding)) return bad("schema", why);
            schemas_[id] = {name, encoding};
        } else if (opcode == kChannel) {
            uint16_t id = 0, schema = 0;
            std::string topic, encoding;
            if (!r.u16(&id) || !r.u16(&schema) || !r.str(&topic) || !r.str(&encoding))
                return bad("channel", why);
            // Channels of other topics are not kept, so their messages fail the id test below and
            // are passed over without being parsed.
            if (topic == kRawTopic) return rawChannel(id, schema, encoding, why);
        } else if (opcode == kMessage) {
            uint16_t channel = 0;
            uint32_t sequence = 0;
            uint64_t log_time = 0, publish_time = 0;
            if (!r.u16(&channel) || !r.u32(&sequence) || !r.u64(&log_time) || !r.u64(&publish_time))
                return bad("message", why);
            if (!raw_channel_ || channel != raw_id_) return true;
            // The four reads above took 22 bytes, so the subtraction cannot wrap. The image is
            // parsed now so that a bad one is refused on opening and not in the middle of a
            // replay.
            if (!image(content + kMessageHeader, size - kMessageHeader, why)) return false;
            // For a message in a chunk, `chunk` is the file offset of the chunk record and
            // `content_offset` counts within its decompressed records. Outside chunks it is
            // kNoChunk and a file offset. `size` includes the 22-byte message header.
            entries_.push_back({log_time, chunk, content_offset, size});
        }
        return true;
    }

    bool hasRawChannel() const { return raw_channel_; }
    uint16_t rawChannel() const { return raw_id_; }
    SensorKind sensor() const { return sensor_; }
    uint32_t width() const { return width_; }
    uint32_t rows() const { return rows_; }

private:
    static bool bad(const char* what, std::string* why) {
        *why = std::string("a ") + what + " record is cut short";
        return false;
    }

    bool rawChannel(uint16_t id, uint16_t schema, const std::string& encoding, std::string* why) {
        const auto s = schemas_.find(schema);
        if (encoding != "cdr" || s == schemas_.end() || s->second.first != kImageSchema) {
            *why = std::string(kRawTopic) + " holds '" + printableText(encoding) +
                   "' messages of schema '" +
                   (s == schemas_.end() ? std::string("?") : printableText(s->second.first)) +
                   "', not cdr sensor_msgs/msg/Image";
            return false;
        }
        raw_channel_ = true;
        raw_id_ = id;
        return true;
    }

    bool image(const uint8_t* cdr, size_t size, std::string* why) {
        ImageView img;
        if (!parseImage(cdr, size, &img, why)) return false;
        // The first raw message settles the sensor and the size, and the later ones have to match
        // it. The entry is added after this check, so an empty list marks the first.
        if (entries_.empty()) {
            if (!sensorForRawSize(img.width, img.height, &sensor_)) {
                *why = "raw captures of " + std::to_string(img.width) + " x " +
                       std::to_string(img.height) + " fit no sensor (" + rawSizesText() + ")";
                return false;
            }
            width_ = img.width;
            rows_ = img.height;
        } else if (img.width != width_ || img.height != rows_) {
            *why = "raw captures change size within the take";
            return false;
        }
        return true;
    }

    std::vector<RecordedTake::Entry>& entries_;
    // Schema id to the schema's name and encoding.
    std::map<uint16_t, std::pair<std::string, std::string>> schemas_;
    bool raw_channel_ = false;
    uint16_t raw_id_ = 0;
    SensorKind sensor_{};
    uint32_t width_ = 0, rows_ = 0;
};

struct ChunkFields {
    std::string compression;
    uint64_t uncompressed = 0;
    const uint8_t* records = nullptr;
    size_t size = 0;
};

bool parseChunk(const std::vector<uint8_t>& content, ChunkFields* c, std::string* why) {
    FieldReader r(content.data(), content.size());
    uint64_t start = 0, end = 0, records = 0;
    uint32_t crc = 0;
    if (!r.u64(&start) || !r.u64(&end) || !r.u64(&c->uncompressed) || !r.u32(&crc) ||
        !r.str(&c->compression) || !r.u64(&records) || records > r.left()) {
        *why = "a chunk record is cut short";
        return false;
    }
    // Points into `content`, which the caller has to keep until the records are decompressed.
    c->records = content.data() + r.pos();
    c->size = static_cast<size_t>(records);
    return true;
}

// Reads and decompresses the chunk record at `offset` of the file.
bool loadChunk(const TakeFile& file, uint64_t offset, std::vector<uint8_t>& records,
               std::string* why) {
    // The file may have changed since it was indexed, so the opcode and the length are checked
    // again.
    std::vector<uint8_t> head;
    if (!file.readAt(offset, kRecordHeader, head) || head[0] != kChunk) {
        *why = "a chunk can no longer be read";
        return false;
    }
    uint64_t length = 0;
    // Cannot fail, since `head` holds 9 bytes: the opcode and these 8.
    FieldReader(head.data() + 1, 8).u64(&length);
    std::vector<uint8_t> content;
    ChunkFields c;
    // The length is tested first because readAt makes a buffer of that size.
    if (length > kMaxRecord || !file.readAt(offset + kRecordHeader, length, content)) {
        *why = "a chunk can no longer be read";
        return false;
    }
    // The take was indexed with this chunk in it: only the cap applies.
    return parseChunk(content, &c, why) &&
           decompress(c.compression, c.records, c.size, c.uncompressed,
                      RecordedTake::kMaxChunkBytes, records, why);
}

}  // namespace

TakeFile::~TakeFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool TakeFile::open(const std::string& path, std::string* why) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
    // writer; it opens at once and is refused below.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        *why = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // On refusal the descriptor stays in fd_ and the destructor closes it.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "is not a regular file";
        return false;
    }
    // Fixed here: what a recorder appends later is outside the range readAt accepts.
    size_ = static_cast<uint64_t>(st.st_size);
    return true;
}

bool TakeFile::readAt(uint64_t offset, size_t length, std::vector<uint8_t>& out) const {
    // Refused before the resize, so a range outside the file costs no memory. The subtraction
    // comes after the first test and cannot wrap.
    if (offset > size_ || length > size_ - offset) return false;
    out.resize(length);
    size_t done = 0;
    while (done < length) {
        // pread may return less than was asked, hence the loop. It carries its own offset and
        // leaves the file position alone, so the method can be const.
        const ssize_t n =
            ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file has become shorter since it was opened.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::shared_ptr<const RecordedTake> RecordedTake::open(const std::string& path,
                                                       std::string* error) {
    std::shared_ptr<RecordedTake> take(new RecordedTake());
    take->path_ = path;
    const std::string name = "replay file '" + printableText(path) + "'";
    std::string why;
    if (!take->file_.open(path, &why)) {
        *error = name + " " + why;
        return nullptr;
    }
    const TakeFile& file = take->file_;
    const uint64_t file_size = file.size();
    std::vector<uint8_t> head;
    if (!file.readAt(0, sizeof kMagic, head) || !std::equal(head.begin(), head.end(), kMagic)) {
        *error = name + " is not an MCAP file";
        return nullptr;
    }
    TakeIndexer indexer(take->entries_);
    std::vector<uint8_t> content, records;
    bool whole = false;  // the data section ended as a closed file's does
    // What its chunks may decompress to, together.
    uint64_t budget =
        kMaxChunkBytes + std::min(file_size, ~uint64_t{0} / kMaxExpansion / 2) * kMaxExpansion;
    uint64_t pos = sizeof kMagic;
    // A record that runs past the end of the file is where a recorder that
    // was killed stopped writing: the take ends before it.
    while (pos + kRecordHeader <= file_size) {
        if (!file.readAt(pos, kRecordHeader, head)) break;
        const uint8_t opcode = head[0];
        uint64_t length = 0;
        FieldReader(head.data() + 1, 8).u64(&length);
        if (length > kMaxRecord || length > file_size - pos - kRecordHeader) break;
        // What follows the data section is a summary and indexes, which this walk does not need.
        if (opcode == kFooter || opcode == kDataEnd) {
            whole = true;
            break;
        }
        const uint64_t content_at = pos + kRecordHeader;
        if (opcode == kSchema || opcode == kChannel || opcode == kMessage) {
            // Two ways out by the same break: a failed read leaves `why` empty and simply ends the
            // take here, while a failed check fills it in and the whole file is refused after the
            // loop.
            if (!file.readAt(content_at, length, content) ||
                !indexer.record(opcode, content.data(), content.size(), kNoChunk, content_at, &why))
                break;
        } else if (opcode == kChunk) {
            ChunkFields c;
            if (!file.readAt(content_at, length, content) || !parseChunk(content, &c, &why) ||
                !decompress(c.compression, c.records, c.size, c.uncompressed, budget, records,
                            &why))
                break;
            // decompress has refused a chunk larger than the budget, so this cannot go below zero.
            budget -= c.uncompressed;
            FieldReader r(records.data(), records.size());
            // Records inside a chunk have the same 9-byte header. A tail too short for a header is
            // ignored.
            while (why.empty() && r.left() >= kRecordHeader) {
                const size_t at = r.pos();
                uint64_t inner = 0;
                r.skip(1);
                r.u64(&inner);
                if (inner > r.left()) {
                    why = "a record inside a chunk is cut short";
                    break;
                }
                // The entry gets the chunk record's position and the message's place within the
                // decompressed bytes; readMessage needs both.
                if (!indexer.record(records[at], records.data() + r.pos(),
                                    static_cast<size_t>(inner), pos, r.pos(), &why))
                    break;
                r.skip(inner);
            }
            if (!why.empty()) break;
        }
        pos = content_at + length;
    }
    if (!why.empty()) {
        *error = name + ": " + why;
        return nullptr;
    }
    // Separates a recording that broke off early from a complete one that was made without the raw
    // topic.
    if (take->entries_.empty() && !whole) {
        *error =
            name + " is empty or cut short: it ends before its first " + kRawTopic + " message";
        return nullptr;
    }
    if (!indexer.hasRawChannel() || take->entries_.empty()) {
        *error = name + " has no " + kRawTopic +
                 " messages (record the take with 'kelvora record --raw')";
        return nullptr;
    }
    // From here on the take can read itself: capture, called just below, depends on these fields.
    take->raw_channel_ = indexer.rawChannel();
    take->sensor_ = indexer.sensor();
    take->width_ = static_cast<int>(indexer.width());
    take->rows_ = static_cast<int>(indexer.rows());
    if (take->sensor_ == SensorKind::Vga) {
        // On a Jetson the 640 x 480 raw plane holds every word shifted left by
        // 4, as that board's capture path delivers it. A 12-bit word never
        // sets bits 12-15, so a take that does was recorded shifted, and its
        // words go back to the sensor's 12 bits.
        std::vector<uint16_t> words;
        if (take->capture(0, words)) {
            const bool high = std::any_of(words.begin(), words.end(),
                                          [](uint16_t w) { return (w & 0xF000) != 0; });
            const bool low = std::any_of(words.begin(), words.end(),
                                         [](uint16_t w) { return (w & 0x000F) != 0; });
            // A shifted word has its low four bits clear: 0x0ABC was stored as 0xABC0. High bits
            // together with low bits do not fit that pattern, so such a take is left as it is. The
            // first capture decides for the whole take.
            take->vga_shift_ = high && !low ? 4 : 0;
        }
    }
    return take;
}

std::chrono::nanoseconds RecordedTake::gapAfter(size_t i) const {
    const size_t n = entries_.size();
    int64_t gap = 0;
    if (i + 1 < n) {
        gap = static_cast<int64_t>(entries_[i + 1].time_ns - entries_[i].time_ns);
    } else if (n > 1) {
        // The last capture has no successor and gets the mean gap: four captures at 0, 33, 66 and
        // 99 ms give 33 ms.
        gap = static_cast<int64_t>((entries_[n - 1].time_ns - entries_[0].time_ns) / (n - 1));
    }
    // The times are unsigned, so a step backwards would wrap; it counts as no gap and is raised to
    // 10 ms below.
    if (i + 1 < n && entries_[i + 1].time_ns < entries_[i].time_ns) gap = 0;
    // One capture alone tells nothing about its rate, so it plays at 30 per second.
    if (n == 1) gap = 1'000'000'000 / 30;
    return std::chrono::nanoseconds(std::clamp(gap, kMinGapNs, kMaxGapNs));
}

// The caller must hold mutex_, because this replaces the cached chunk. On success `content` starts
// with the 22-byte message header.
bool RecordedTake::readMessage(const Entry& e, std::vector<uint8_t>& content) const {
    // The record's opcode and length, then its content.
    std::vector<uint8_t> record;
    if (e.offset < kRecordHeader) return false;
    const uint64_t at = e.offset - kRecordHeader;
    if (e.chunk == kNoChunk) {
        if (!file_.readAt(at, static_cast<size_t>(kRecordHeader + e.length), record)) return false;
    } else {
        std::string why;
        if (cached_chunk_ != e.chunk) {
            // Marked empty before loading: loadChunk overwrites the cached records, and if it
            // fails they must not pass for the old chunk's.
            cached_chunk_ = kNoChunk;
            if (!loadChunk(file_, e.chunk, chunk_records_, &why)) return false;
            cached_chunk_ = e.chunk;
        }
        // Bounds the copy below, as the chunk may now hold fewer records than when it was indexed.
        if (at > chunk_records_.size() || kRecordHeader + e.length > chunk_records_.size() - at)
            return false;
        const auto begin = chunk_records_.begin() + static_cast<std::ptrdiff_t>(at);
        record.assign(begin, begin + static_cast<std::ptrdiff_t>(kRecordHeader + e.length));
    }
    // Still the message the index found: a record of that length, on the raw
    // channel, with that log time.
    FieldReader r(record.data(), record.size());
    uint64_t length = 0, log_time = 0;
    uint16_t channel = 0;
    uint32_t sequence = 0;
    if (record[0] != kMessage || !r.skip(1) || !r.u64(&length) || length != e.length ||
        !r.u16(&channel) || !r.u32(&sequence) || !r.u64(&log_time) || channel != raw_channel_ ||
        log_time != e.time_ns)
        return false;
    content.assign(record.begin() + static_cast<std::ptrdiff_t>(kRecordHeader), record.end());
    return true;
}

bool RecordedTake::capture(size_t i, std::vector<uint16_t>& out) const {
    const size_t words = static_cast<size_t>(width_) * static_cast<size_t>(rows_);
    // Gives `out` its full size in zeros first, so a capture that cannot be read leaves a blank
    // frame and not old data.
    out.assign(words, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> content;
    ImageView img;
    std::string why;
    // Indexed entries are at least 22 bytes long and readMessage confirms the length, so skipping
    // the message header stays inside the content.
    if (i >= entries_.size() || !readMessage(entries_[i], content) ||
        !parseImage(content.data() + kMessageHeader, content.size() - kMessageHeader, &img, &why) ||
        img.width != static_cast<uint32_t>(width_) || img.height != static_cast<uint32_t>(rows_))
        return false;
    if (sensor_ == SensorKind::Vga) {
        // The 640 x 480 sensor's raw plane is its capture, word for word.
        std::memcpy(out.data(), img.data, img.size);
        if (vga_shift_)
            for (uint16_t& w : out) w = static_cast<uint16_t>(w >> vga_shift_);
        return true;
    }
    // Raw row 4 r + k is row r of phase frame k, each sample decoded to a
    // signed multiple of 16 of the word's low 11 bits: undo both.
    const size_t frame = static_cast<size_t>(kHqvgaWidth) * kHqvgaHeight;
    // A phase frame is 240 x 180 = 43200 words. Raw row 5 is 4 * 1 + 1, so it becomes row 1 of
    // phase frame 1 and goes to word 43200 + 240 = 43440.
    for (int r = 0; r < kHqvgaHeight; ++r) {
        for (int k = 0; k < kHqvgaPhases; ++k) {
            const uint8_t* src =
                img.data + 2 * static_cast<size_t>(kHqvgaPhases * r + k) * kHqvgaWidth;
            uint16_t* dst = out.data() + k * frame + static_cast<size_t>(r) * kHqvgaWidth;
            for (int c = 0; c < kHqvgaWidth; ++c) {
                int16_t v;
                // Copied because the image data need not lie on a 2-byte boundary.
                std::memcpy(&v, src + 2 * c, 2);
                // A stored 1600 gives back 100. A stored -80 shifts to -5, and the mask turns that
                // into 0x7FB, its 11-bit two's complement form.
                dst[c] = static_cast<uint16_t>((v >> 4) & 0x7FF);
            }
        }
    }
    return true;
}

}  // namespace Kelvora::Virtual
