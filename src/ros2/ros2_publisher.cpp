// The camera's topics on a DDS domain, as a ROS 2 node names and types
// them: topic "rt/<namespace>/<name>", type "<package>::msg::dds_::<Type>_".
#include <dds/dds.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "KelvoraRos2.hpp"
#include "ros2/raw_cdr_type.hpp"

namespace Kelvora {
namespace Ros2 {

namespace {

// DDS matches writers with readers by type name as well as topic, so a different spelling here
// would leave ROS 2 subscribers unmatched.
constexpr const char* kImageType = "sensor_msgs::msg::dds_::Image_";
constexpr const char* kCameraInfoType = "sensor_msgs::msg::dds_::CameraInfo_";
constexpr const char* kPointCloudType = "sensor_msgs::msg::dds_::PointCloud2_";
constexpr const char* kDiagnosticsType = "diagnostic_msgs::msg::dds_::DiagnosticArray_";
// ROS 2's sensor-data profile keeps the last 5 samples; its default
// profile, which the diagnostic tools use, the last 10.
constexpr int32_t kSensorDepth = 5;
constexpr int32_t kDiagnosticsDepth = 10;
// A reliable write waits this long for a slow reader before it gives up
// on the sample, so a stuck subscriber cannot stall the camera.
constexpr dds_duration_t kReliableBlocking = DDS_MSECS(100);

// A DDS entity, deleted (with its children) when this goes.
class Entity {
public:
    Entity() = default;
    explicit Entity(dds_entity_t e) : e_(e) {}
    // DDS handles are positive and errors negative, so 0 marks an owner of nothing and the
    // moved-from object deletes nothing.
    Entity(Entity&& o) noexcept : e_(o.e_) { o.e_ = 0; }
    Entity& operator=(Entity&& o) noexcept {
        if (this != &o) {
            reset();
            e_ = o.e_;
            o.e_ = 0;
        }
        return *this;
    }
    ~Entity() { reset(); }
    dds_entity_t get() const { return e_; }
    bool valid() const { return e_ > 0; }

private:
    void reset() {
        if (e_ > 0) dds_delete(e_);
        e_ = 0;
    }
    dds_entity_t e_ = 0;
};

// QoS, freed when this goes.
class Qos {
public:
    Qos(bool reliable, int32_t depth) : q_(dds_create_qos()) {
        if (reliable)
            dds_qset_reliability(q_, DDS_RELIABILITY_RELIABLE, kReliableBlocking);
        else
            dds_qset_reliability(q_, DDS_RELIABILITY_BEST_EFFORT, 0);
        // Nothing is kept for readers that join late; they start with the next sample written.
        dds_qset_durability(q_, DDS_DURABILITY_VOLATILE);
        dds_qset_history(q_, DDS_HISTORY_KEEP_LAST, depth);
        // Has to agree with the one representation makeRawCdrType() allows, because the samples
        // are already XCDR1 bytes.
        dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
        dds_qset_data_representation(q_, 1, &xcdr1);
    }
    ~Qos() { dds_delete_qos(q_); }
    Qos(const Qos&) = delete;
    Qos& operator=(const Qos&) = delete;
    const dds_qos_t* get() const { return q_; }

private:
    dds_qos_t* q_;
};

// One topic and its writer.
class TopicWriter {
public:
    // Creates the type, the topic and the writer in that order, stopping at the first failure with
    // `error` filled. The topic is owned as soon as it exists, so if the writer fails, isOpen()
    // stays false and the topic is still deleted with this object.
    bool open(dds_entity_t participant, const std::string& topic, const char* type_name,
              const Qos& qos, std::string& error) {
        struct ddsi_sertype* type = makeRawCdrType(type_name);
        if (!type) {
            error = "out of memory";
            return false;
        }
        // ROS 2 puts "rt" before its topic names on DDS: "/cam/depth" becomes "rt/cam/depth".
        std::string wire = "rt" + topic;
        dds_entity_t t =
            dds_create_topic_sertype(participant, wire.c_str(), &type, qos.get(), nullptr, nullptr);
        if (t < 0) {
            error = "cannot create topic " + wire + ": " + dds_strretcode(t);
            return false;
        }
        topic_ = Entity(t);
        // Read after the call, since dds_create_topic_sertype sets `type` to the one the topic
        // really uses, which may be an equal type registered earlier. The pointer is borrowed and
        // relies on topic_ staying alive.
        type_ = type;
        dds_entity_t w = dds_create_writer(participant, t, qos.get(), nullptr);
        if (w < 0) {
            error = "cannot create a writer of " + wire + ": " + dds_strretcode(w);
            return false;
        }
        writer_ = Entity(w);
        name_ = topic;
        return true;
    }
    bool isOpen() const { return writer_.valid(); }
    uint32_t subscribers() const {
        dds_publication_matched_status_t st{};
        // A writer that was not opened counts as having no subscribers, so callers can query or
        // sum optional topics without a special case.
        if (!writer_.valid() || dds_get_publication_matched_status(writer_.get(), &st) < 0)
            return 0;
        return st.current_count;
    }
    // Writes a message (moved into the sample); true when DDS took it.
    bool write(std::vector<uint8_t>&& cdr) {
        if (cdr.empty()) return false;
        struct ddsi_serdata* sample = makeRawCdrSample(type_, std::move(cdr));
        return sample && dds_writecdr(writer_.get(), sample) >= 0;
    }

private:
    Entity topic_;
    Entity writer_;  // deleted before its topic (members go in reverse order)
    const struct ddsi_sertype* type_ = nullptr;
    std::string name_;
};

// A non-negative request wins over the environment. Otherwise an unset or empty ROS_DOMAIN_ID
// gives 0 and "42" gives 42, while "42x", "-1" and "233" give -1, which open() turns into an
// error.
int domainFrom(int requested) {
    if (requested >= 0) return requested;
    const char* env = std::getenv("ROS_DOMAIN_ID");
    if (!env || !*env) return 0;
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    return (*end == 0 && v >= 0 && v <= 232) ? static_cast<int>(v) : -1;
}

// The root namespace already ends in its slash: "/" with "depth" gives "/depth", and "/cam" gives
// "/cam/depth".
std::string joined(const std::string& ns, const char* name) {
    return ns == "/" ? std::string("/") + name : ns + "/" + name;
}

// Turns camera frames into ROS 2 messages, one TopicWriter per topic. open() has to succeed before
// anything is published, which create() ensures. Frame data is serialised only for topics that
// have subscribers at that moment. rays_ is derived from model_, so any code that changes model_
// must also reset rays_.
class DdsPublisher final : public KelvoraRos2Publisher {
public:
    explicit DdsPublisher(const PublisherOptions& o) : options_(o) {}

    bool open(std::string& error) {
        int domain = domainFrom(options_.domain);
        if (domain < 0) {
            error = "ROS_DOMAIN_ID must be a number from 0 to 232";
            return false;
        }
        dds_entity_t p =
            dds_create_participant(static_cast<dds_domainid_t>(domain), nullptr, nullptr);
        if (p < 0) {
            error = "cannot join DDS domain " + std::to_string(domain) + ": " + dds_strretcode(p);
            return false;
        }
        participant_ = Entity(p);
        Qos sensor(options_.reliable, kSensorDepth);
        // Diagnostics are reliable whatever options_.reliable says; that option governs the
        // camera's own topics.
        Qos diagnostics(true, kDiagnosticsDepth);
        struct Row {
            TopicWriter& writer;
            const char* name;
            const char* type;
            const Qos& qos;
            bool wanted;
        };
        const Row rows[] = {
            {depth_, "depth", kImageType, sensor, true},
            {amplitude_, "amplitude", kImageType, sensor, true},
            {confidence_, "confidence", kImageType, sensor, true},
            {info_, "camera_info", kCameraInfoType, sensor, true},
            {points_, "points", kPointCloudType, sensor, options_.points},
            {raw_, "raw", kImageType, sensor, options_.raw},
        };
        // Topics not asked for are skipped and their writers stay invalid, which the publish
        // methods test with isOpen().
        for (const Row& r : rows)
            if (r.wanted && !r.writer.open(p, topicName(r.name), r.type, r.qos, error))
                return false;
        // Does not go through topicName(), so the topic is "/diagnostics" in every namespace.
        return diagnostics_.open(p, "/diagnostics", kDiagnosticsType, diagnostics, error);
    }

    // Handles the topics one by one, and a failure in one does not stop the rest: &= evaluates its
    // right side even when `ok` is already false. The result is false if any step failed, but the
    // frame is counted either way. Null amplitude or confidence planes are skipped.
    bool publishDepth(const float* depth_mm, const float* amplitude, const float* confidence,
                      uint32_t width, uint32_t height, Stamp stamp) override {
        Header h{stamp, options_.frame_id};
        bool ok = true;
        std::vector<uint8_t> buf;
        if (depth_.subscribers()) {
            ok &= serializeDepthImage(buf, h, depth_mm, width, height, options_.depth_encoding);
            ok &= depth_.write(std::move(buf));
        }
        for (auto [writer, plane] : {std::pair<TopicWriter*, const float*>{&amplitude_, amplitude},
                                     {&confidence_, confidence}}) {
            if (!plane || !writer->subscribers()) continue;
            ok &= serializeImage(buf, h, plane, width, height, 4, "32FC1");
            ok &= writer->write(std::move(buf));
        }
        // Comes before the point cloud because it may replace model_ with one of this frame's
        // size, and the rays below are built from model_.
        ok &= publishInfo(h, width, height);
        if (points_.isOpen() && points_.subscribers()) {
            // The size test cannot notice a new model of the same size; setModel() covers that
            // case by dropping the rays.
            if (!rays_ || rays_->width() != width || rays_->height() != height)
                rays_.emplace(model_);
            ok &= serializePointCloud(buf, h, depth_mm, *rays_);
            ok &= points_.write(std::move(buf));
        }
        frames_.fetch_add(1, std::memory_order_relaxed);
        return ok;
    }

    bool publishRaw(const int16_t* raw, uint32_t width, uint32_t height, Stamp stamp) override {
        // Fails when the raw topic was not requested. An open topic without subscribers is a
        // success, and its frame still counts.
        if (!raw_.isOpen()) return false;
        Header h{stamp, options_.frame_id};
        bool ok = true;
        if (raw_.subscribers()) {
            std::vector<uint8_t> buf;
            ok = serializeImage(buf, h, raw, width, height, 2, "16SC1");
            ok &= raw_.write(std::move(buf));
        }
        frames_.fetch_add(1, std::memory_order_relaxed);
        return ok;
    }

    void setModel(const Pinhole& model) override {
        model_ = model;
        // Without this, a model with the same size but other values would go on using the old
        // rays.
        rays_.reset();
    }

    bool publishDiagnostics(const std::vector<DiagnosticStatus>& statuses, Stamp stamp) override {
        std::vector<uint8_t> buf;
        // The frame id is left empty, and a failed serialisation skips the write. Unlike frames,
        // diagnostics are written without asking for subscribers first.
        return serializeDiagnosticArray(buf, Header{stamp, ""}, statuses) &&
               diagnostics_.write(std::move(buf));
    }

    // Relaxed order is enough, as the count says nothing about other data.
    uint64_t framesPublished() const override { return frames_.load(std::memory_order_relaxed); }
    uint32_t depthSubscribers() const override { return depth_.subscribers(); }
    // Counts matches, not nodes: one node reading both depth and points adds 2.
    uint32_t subscribers() const override {
        uint32_t n = 0;
        for (const TopicWriter* w :
             {&depth_, &amplitude_, &confidence_, &info_, &points_, &raw_, &diagnostics_})
            n += w->subscribers();
        return n;
    }
    std::string topicName(const std::string& topic) const override {
        return joined(options_.name_space, topic.c_str());
    }

private:
    // Camera info for a frame of this size: the model set, or the field of
    // view's when none was set or the frame's size differs from it.
    bool publishInfo(const Header& h, uint32_t width, uint32_t height) {
        // A model given to setModel() lasts only while frames match its size. If a 640x480 model
        // meets a 320x240 frame it is replaced, and later 640x480 frames do not bring it back;
        // setModel() has to be called again.
        if (model_.width != width || model_.height != height) {
            model_ = Pinhole::fromFieldOfView(width, height);
            rays_.reset();
        }
        // Tested only after the model is settled, since the point cloud needs it even when nobody
        // reads camera_info. Having no one to send to counts as success.
        if (!info_.subscribers()) return true;
        std::vector<uint8_t> buf;
        return serializeCameraInfo(buf, h, model_) && info_.write(std::move(buf));
    }

    PublisherOptions options_;
    Entity participant_;  // last in deletion order of the entities below
    // Declared after participant_ and so destroyed before it, which lets each writer and topic go
    // while the participant still exists.
    TopicWriter depth_, amplitude_, confidence_, info_, points_, raw_, diagnostics_;
    Pinhole model_;
    std::optional<PointRays> rays_;
    std::atomic<uint64_t> frames_{0};
};

}  // namespace

KelvoraRos2Publisher::~KelvoraRos2Publisher() = default;

std::unique_ptr<KelvoraRos2Publisher> KelvoraRos2Publisher::create(const PublisherOptions& o,
                                                                   std::string& error) {
    if (!validNamespace(o.name_space, error)) {
        std::string shown;
        // Each byte outside printable ASCII is shown as '?', so a line break in the name cannot
        // split the message: "a", newline, "b" prints as "a?b".
        for (char c : o.name_space) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
        error = "namespace '" + shown + "': " + error;
        return nullptr;
    }
    if (o.frame_id.empty()) {
        error = "the frame id is empty";
        return nullptr;
    }
    auto p = std::make_unique<DdsPublisher>(o);
    // On failure p goes out of scope and deletes whatever was opened so far; `error` already holds
    // the reason from open().
    if (!p->open(error)) return nullptr;
    return p;
}

}  // namespace Ros2
}  // namespace Kelvora
