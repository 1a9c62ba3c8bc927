// Samples of this type are only written: a reader in the same process
// takes them through its own type (Cyclone converts through to_ser and
// the reader type's from_ser_iov), so the reading operations here answer
// "no sample" rather than decode.
#include "ros2/raw_cdr_type.hpp"

#include <dds/ddsi/ddsi_serdata.h>
#include <dds/ddsi/ddsi_sertype.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace Kelvora {
namespace Ros2 {

namespace {

struct RawCdrSample {
    struct ddsi_serdata c;
    std::vector<uint8_t> bytes;  // padded with zeros to a multiple of 4
    size_t size = 0;             // the message's own length
};

RawCdrSample* sampleOf(const struct ddsi_serdata* d) {
    return reinterpret_cast<RawCdrSample*>(const_cast<struct ddsi_serdata*>(d));
}

RawCdrSample* newSample(const struct ddsi_sertype* type, enum ddsi_serdata_kind kind) {
    auto* s = new (std::nothrow) RawCdrSample();
    if (s) ddsi_serdata_init(&s->c, type, kind);
    return s;
}

// DDS sends a multiple of 4 bytes; the padding's length goes in the low two
// bits of the encapsulation options, so a reader knows the message's own
// end (the bytes the recorder writes).
void pad(RawCdrSample* s) {
    s->size = s->bytes.size();
    const size_t padded = (s->size + 3) & ~size_t{3};
    if (s->size >= 4 && padded > s->size) s->bytes[3] |= static_cast<uint8_t>(padded - s->size);
    s->bytes.resize(padded, 0);
    s->size = padded;
}

bool eqkey(const struct ddsi_serdata*, const struct ddsi_serdata*) {
    return true;
}  // keyless
uint32_t getSize(const struct ddsi_serdata* d) {
    return static_cast<uint32_t>(sampleOf(d)->size);
}

struct ddsi_serdata* fromSer(const struct ddsi_sertype*, enum ddsi_serdata_kind,
                             const struct nn_rdata*, size_t) {
    return nullptr;  // never read through this type
}

struct ddsi_serdata* fromSerIov(const struct ddsi_sertype* type, enum ddsi_serdata_kind kind,
                                ddsrt_msg_iovlen_t niov, const ddsrt_iovec_t* iov, size_t size) {
    RawCdrSample* s = newSample(type, kind);
    if (!s) return nullptr;
    s->bytes.reserve(size + 3);
    for (ddsrt_msg_iovlen_t i = 0; i < niov && s->bytes.size() < size; ++i) {
        const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
        size_t n = std::min<size_t>(iov[i].iov_len, size - s->bytes.size());
        s->bytes.insert(s->bytes.end(), p, p + n);
    }
    pad(s);
    return &s->c;
}

struct ddsi_serdata* fromKeyhash(const struct ddsi_sertype* type, const struct ddsi_keyhash*) {
    RawCdrSample* s = newSample(type, SDK_KEY);
    return s ? &s->c : nullptr;
}

struct ddsi_serdata* fromSample(const struct ddsi_sertype* type, enum ddsi_serdata_kind kind,
                                const void* sample) {
    // A sample is a std::vector<uint8_t> of CDR, copied.
    RawCdrSample* s = newSample(type, kind);
    if (!s) return nullptr;
    if (kind == SDK_DATA) s->bytes = *static_cast<const std::vector<uint8_t>*>(sample);
    pad(s);
    return &s->c;
}

void toSer(const struct ddsi_serdata* d, size_t off, size_t sz, void* buf) {
    const RawCdrSample* s = sampleOf(d);
    size_t have = off < s->bytes.size() ? std::min(sz, s->bytes.size() - off) : 0;
    if (have) std::memcpy(buf, s->bytes.data() + off, have);
    if (have < sz) std::memset(static_cast<uint8_t*>(buf) + have, 0, sz - have);
}

struct ddsi_serdata* toSerRef(const struct ddsi_serdata* d, size_t off, size_t sz,
                              ddsrt_iovec_t* ref) {
    const RawCdrSample* s = sampleOf(d);
    ref->iov_base = const_cast<uint8_t*>(s->bytes.data()) + off;
    ref->iov_len = static_cast<ddsrt_iov_len_t>(sz);
    return ddsi_serdata_ref(d);
}

void toSerUnref(struct ddsi_serdata* d, const ddsrt_iovec_t*) {
    ddsi_serdata_unref(d);
}

bool toSample(const struct ddsi_serdata*, void*, void**, void*) {
    return false;
}

struct ddsi_serdata* toUntyped(const struct ddsi_serdata* d) {
    // The key of a keyless sample is nothing: an empty key sample, so that
    // the instance map does not keep a frame's bytes alive.
    RawCdrSample* s = newSample(d->type, SDK_KEY);
    if (!s) return nullptr;
    s->c.type = nullptr;
    return &s->c;
}

bool untypedToSample(const struct ddsi_sertype*, const struct ddsi_serdata*, void*, void**, void*) {
    return true;
}

void freeSample(struct ddsi_serdata* d) {
    delete sampleOf(d);
}

size_t print(const struct ddsi_sertype*, const struct ddsi_serdata* d, char* buf, size_t size) {
    return static_cast<size_t>(std::snprintf(buf, size, "(%zu bytes of CDR)", sampleOf(d)->size));
}

void getKeyhash(const struct ddsi_serdata*, struct ddsi_keyhash* buf, bool) {
    std::memset(buf, 0, sizeof *buf);
}

const struct ddsi_serdata_ops kSampleOps = {
    eqkey,      getSize,  fromSer,   fromSerIov,      fromKeyhash, fromSample, toSer,      toSerRef,
    toSerUnref, toSample, toUntyped, untypedToSample, freeSample,  print,      getKeyhash,
#ifdef DDS_HAS_SHM
    nullptr,    nullptr,
#endif
};

void freeType(struct ddsi_sertype* t) {
    ddsi_sertype_fini(t);
    delete t;
}

// Samples of the application's side: never taken, so nothing to allocate.
void zeroSamples(const struct ddsi_sertype*, void*, size_t) {}
void reallocSamples(void** ptrs, const struct ddsi_sertype*, void*, size_t, size_t count) {
    for (size_t i = 0; i < count; ++i) ptrs[i] = nullptr;
}
void freeSamples(const struct ddsi_sertype*, void**, size_t, dds_free_op_t) {}
bool equalTypes(const struct ddsi_sertype*, const struct ddsi_sertype*) {
    return true;
}
uint32_t hashType(const struct ddsi_sertype*) {
    return 0;
}
size_t serializedSize(const struct ddsi_sertype*, const void* sample) {
    return static_cast<const std::vector<uint8_t>*>(sample)->size();
}
bool serializeInto(const struct ddsi_sertype*, const void* sample, void* dst, size_t dst_size) {
    const auto& bytes = *static_cast<const std::vector<uint8_t>*>(sample);
    if (bytes.size() > dst_size) return false;
    std::memcpy(dst, bytes.data(), bytes.size());
    return true;
}

const struct ddsi_sertype_ops kTypeOps = {
    ddsi_sertype_v0, nullptr, freeType, zeroSamples, reallocSamples, freeSamples,    equalTypes,
    hashType,        nullptr, nullptr,  nullptr,     nullptr,        serializedSize, serializeInto,
};

}  // namespace

struct ddsi_sertype* makeRawCdrType(const std::string& type_name) {
    auto* t = new (std::nothrow) ddsi_sertype();
    if (!t) return nullptr;
    ddsi_sertype_init_flags(t, type_name.c_str(), &kTypeOps, &kSampleOps,
                            DDSI_SERTYPE_FLAG_TOPICKIND_NO_KEY);
    // Plain CDR only: what ROS 2's readers and bag tools decode.
    t->allowed_data_representation = DDS_DATA_REPRESENTATION_FLAG_XCDR1;
    return t;
}

struct ddsi_serdata* makeRawCdrSample(const struct ddsi_sertype* type, std::vector<uint8_t>&& cdr) {
    RawCdrSample* s = newSample(type, SDK_DATA);
    if (!s) return nullptr;
    s->bytes = std::move(cdr);
    pad(s);
    return &s->c;
}

}  // namespace Ros2
}  // namespace Kelvora
