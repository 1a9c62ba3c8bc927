// Status messages, frame buffers, the frame pool and board detection.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <string>

#include "KelvoraTOFCamera.hpp"
#include "core/frame_pool.hpp"
#include "platform/board.hpp"
#include "support/memory_seam.hpp"

using namespace Kelvora;

// The table surrounds the assigned codes with their nearest unassigned neighbours: 5 above 4, 239
// and 241 around 240, -3 below -2. Code -1 shares its text with every unassigned value, so the
// text alone cannot tell a real -1 from a code to_str does not know.
TEST(ToStr, MapsEveryCodeAndUnknownValues) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "Success"},         {1, "Invalid parameter"}, {2, "No cache"},
        {3, "Unkown device"},   {4, "Not implemented"},   {240, "Skip frame"},
        {-2, "System error"},   {-1, "Unknown error"},    {5, "Unknown error"},
        {239, "Unknown error"}, {241, "Unknown error"},   {-3, "Unknown error"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(to_str(static_cast<TofErrorCode>(c.code)), c.text) << "code " << c.code;
}

TEST(FrameBuffers, PlanesAndFormats) {
    // The sizes mirror one capture: 240 x 720 raw samples, 240 x 180 per depth plane, and a cache
    // whose third argument equals 240 x 1440 = 345600.
    RawData raw(240, 720);
    DepthData depth(240, 180);
    CacheData cache(240, 1440, 345600);
    FrameDataFormat f{};

    // getData answers null for a plane the buffer does not hold, so a caller can probe a buffer
    // without knowing its concrete type.
    EXPECT_NE(raw.getData(FrameType::RAW), nullptr);
    EXPECT_EQ(raw.getData(FrameType::CACHE), nullptr);
    EXPECT_EQ(cache.getData(FrameType::RAW), nullptr);
    EXPECT_NE(cache.getData(FrameType::CACHE), nullptr);
    EXPECT_EQ(depth.getData(FrameType::RAW), nullptr);
    EXPECT_EQ(depth.getData(FrameType::DEPTH), depth.depth);
    EXPECT_EQ(depth.getData(FrameType::AMPLITUDE), depth.amplitude);
    EXPECT_EQ(depth.getData(FrameType::CONFIDENCE), depth.confidence);

    // A fresh buffer reports time stamp 0 in every format.
    ASSERT_EQ(raw.getFormat(FrameType::RAW, f), 0);
    EXPECT_EQ(f.width, 240u);
    EXPECT_EQ(f.height, 720u);
    EXPECT_EQ(f.type, FrameType::RAW);
    EXPECT_EQ(f.timestamp, 0u);
    // A query for AMPLITUDE succeeds but comes back labelled CONFIDENCE, so callers cannot recover
    // the plane they asked for from the type field.
    for (FrameType p : {FrameType::AMPLITUDE, FrameType::CONFIDENCE}) {
        ASSERT_EQ(depth.getFormat(p, f), 0);
        EXPECT_EQ(f.type, FrameType::CONFIDENCE);
        EXPECT_EQ(f.timestamp, 0u);
    }
    ASSERT_EQ(depth.getFormat(FrameType::DEPTH, f), 0);
    EXPECT_EQ(f.type, FrameType::DEPTH);

    // A plane the buffer does not have: -1 and the record untouched.
    f.width = 77;
    EXPECT_EQ(depth.getFormat(FrameType::RAW, f), -1);
    EXPECT_EQ(raw.getFormat(FrameType::DEPTH, f), -1);
    EXPECT_EQ(cache.getFormat(FrameType::RAW, f), -1);
    // 77 matches no width used here, so a write by any of the three refused calls would show.
    EXPECT_EQ(f.width, 77u);

    // One setTimestamp call must reach the depth record and the confidence record alike.
    depth.setTimestamp(1234);
    depth.getFormat(FrameType::DEPTH, f);
    EXPECT_EQ(f.timestamp, 1234u);
    depth.getFormat(FrameType::CONFIDENCE, f);
    EXPECT_EQ(f.timestamp, 1234u);
}

// Describes the sensor side of a pool. The output size is passed separately as a FrameSize: 180
// rows for depth (720 / 4), the full 720 for raw.
static CameraInfo sizedInfo(FrameType type) {
    CameraInfo info{};
    info.width = 240;
    info.height = 720;  // 180 rows x 4 frames per capture
    info.type = type;
    return info;
}

TEST(FramePool, NewPoolHasThreeFreeNodesLastBuiltFirst) {
    FramePool pool(sizedInfo(FrameType::DEPTH), FrameSize{2, 240, 180});
    EXPECT_EQ(pool.ready_count, 0);
    EXPECT_EQ(pool.ready_cap, 3);
    EXPECT_EQ(pool.buffer_count, 3);
    ASSERT_EQ(pool.nodes->all_nodes.size(), 3u);
    EXPECT_EQ(pool.nodes->ready_head, nullptr);
    EXPECT_EQ(pool.nodes->ready_tail, nullptr);

    FrameDataFormat f{};
    ASSERT_EQ(pool.cache->getFormat(FrameType::CACHE, f), 0);
    EXPECT_EQ(f.width, 240u);
    EXPECT_EQ(f.height, 1440u);

    // The free list is a stack, so the node built last, index 2, comes out first. all_nodes still
    // owns it; popFree only lends the pointer.
    LinkNode* first = pool.nodes->popFree();
    EXPECT_EQ(first, pool.nodes->all_nodes[2].get());
    auto* buffer = dynamic_cast<DepthData*>(first->buffer.get());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->getFormat(FrameType::AMPLITUDE, f), 0);
    EXPECT_EQ(f.type, FrameType::CONFIDENCE);
    EXPECT_EQ(buffer->getFormat(FrameType::RAW, f), -1);
}

TEST(FramePool, RawPoolSizesItsBuffers) {
    FramePool pool(sizedInfo(FrameType::RAW), FrameSize{2, 240, 720});
    ASSERT_EQ(pool.nodes->all_nodes.size(), 3u);
    for (auto& node : pool.nodes->all_nodes) {
        auto* raw = dynamic_cast<RawData*>(node->buffer.get());
        ASSERT_NE(raw, nullptr);
        // 240 x 720 = 172800: a raw buffer holds the whole capture, not the quarter that a depth
        // plane needs.
        EXPECT_EQ(raw->format.width * raw->format.height, 172800u);
        EXPECT_EQ(raw->format.type, FrameType::RAW);
        EXPECT_EQ(raw->format.timestamp, 0u);
    }
}

// pushFree takes the caller's pointer by reference: it is nulled when the node is accepted and
// left alone when it is refused, so the caller still knows what it holds after a failure.
TEST(FramePool, PushFreeRefusesForeignAndAlreadyFreeNodes) {
    FramePool a(sizedInfo(FrameType::RAW), FrameSize{2, 240, 720});
    FramePool b(sizedInfo(FrameType::RAW), FrameSize{2, 240, 720});

    // Both pools have the same shape, so only the identity of the node can give it away as
    // foreign.
    LinkNode* foreign = b.nodes->popFree();
    LinkNode* head_before = a.nodes->free_head;
    EXPECT_EQ(a.nodes->pushFree(foreign), -1);
    EXPECT_EQ(foreign, b.nodes->all_nodes[2].get()) << "caller's pointer kept on refusal";
    EXPECT_EQ(a.nodes->free_head, head_before);

    // Pushing the head again would make it its own successor, and popFree would then hand out the
    // same node over and over.
    LinkNode* again = a.nodes->free_head;  // already on the free stack
    EXPECT_EQ(a.nodes->pushFree(again), -1);
    EXPECT_NE(a.nodes->free_head->next, a.nodes->free_head) << "node linked to itself";

    LinkNode* taken = a.nodes->popFree();
    EXPECT_EQ(a.nodes->pushFree(taken), 0);
    EXPECT_EQ(taken, nullptr);
    EXPECT_EQ(a.nodes->findNode(b.nodes->all_nodes[0]->buffer.get()), nullptr);
}

// Each append is paired with one signalReady, and claimReady(0) takes a node without waiting.
// Unlike pushFree, appendReady leaves the caller's pointer intact, which is why n1 and n2 can
// still be compared afterwards.
TEST(FramePool, ReadyQueueIsFirstInFirstOut) {
    FramePool pool(sizedInfo(FrameType::RAW), FrameSize{2, 240, 720});
    LinkNode* n1 = pool.nodes->popFree();
    LinkNode* n2 = pool.nodes->popFree();
    pool.nodes->appendReady(n1);
    pool.signalReady();
    pool.nodes->appendReady(n2);
    pool.signalReady();
    EXPECT_EQ(pool.claimReady(0), n1);
    EXPECT_EQ(pool.claimReady(0), n2);
    EXPECT_EQ(pool.claimReady(0), nullptr);
    // Claiming the last node must clear the tail too, or the next append would link behind a node
    // that has already left the queue.
    EXPECT_EQ(pool.nodes->ready_tail, nullptr);
}

TEST(BoardDetection, ClassifiesModels) {
    const struct {
        const char* model;
        BoardKind kind;
    } cases[] = {
        {"NVIDIA Jetson Xavier NX Developer Kit", JETSON},
        {"NVIDIA Jetson Nano Developer Kit", JETSON_NANO},
        {"NVIDIA Jetson TX1", JETSON_NANO},
        {"NVIDIA Jetson Orin Nano Developer Kit", JETSON_NANO},
        {"NVIDIA Jetson AGX Orin Developer Kit", JETSON},
        {"Some Orin board", JETSON},
        {"Orin board", UNKNOWN},
        {"Raspberry Pi 4 Model B Rev 1.4", RASPBERRY_PI},
        {"Raspberry Pi 5 Model B Rev 1.0", RASPBERRY_PI_5},
        {"Raspberry Pi 500", RASPBERRY_PI_5},
        {"Radxa ROCK 5B", RADXA_ROCK},
        {"Radxa Rock 5B", UNKNOWN},
        {"", UNKNOWN},
    };
    // The rows pin down precedence and matching: "Orin Nano" is JETSON_NANO although "AGX Orin" is
    // JETSON, "Orin" counts only after other text, "Raspberry Pi 500" matches as a Pi 5, and
    // "Rock" is not "ROCK".
    for (const auto& c : cases) {
        auto seam = std::make_shared<Testing::MemoryFileSeam>();
        // The device tree stores the model NUL-terminated, without a newline.
        seam->files["/sys/firmware/devicetree/base/model"] = std::string(c.model) + '\0';
        EXPECT_EQ(detectBoard(*seam), c.kind) << c.model;
    }
}

TEST(BoardDetection, MissingModelAndLengthLimit) {
    Testing::MemoryFileSeam pc;
    EXPECT_EQ(detectBoard(pc), UNKNOWN);

    // Only the first 99 characters are classified.
    Testing::MemoryFileSeam long_model;
    // The 99 filler characters use up the limit, so the board name is cut off entirely. With 89 of
    // them, the ten characters of "Radxa ROCK" end exactly at 99 and still match.
    long_model.files["/sys/firmware/devicetree/base/model"] = std::string(99, 'x') + "Radxa ROCK";
    EXPECT_EQ(detectBoard(long_model), UNKNOWN);
    long_model.files["/sys/firmware/devicetree/base/model"] = std::string(89, 'x') + "Radxa ROCK";
    EXPECT_EQ(detectBoard(long_model), RADXA_ROCK);

    // Text after a NUL or a newline is not part of the model.
    Testing::MemoryFileSeam cut;
    cut.files["/sys/firmware/devicetree/base/model"] = std::string("Board\nRaspberry Pi 5");
    EXPECT_EQ(detectBoard(cut), UNKNOWN);
    // The explicit length 16 (5 + 1 + 10) carries the text past the embedded NUL; without it the
    // string would end at "Board" and test nothing.
    cut.files["/sys/firmware/devicetree/base/model"] = std::string("Board\0Radxa ROCK", 16);
    EXPECT_EQ(detectBoard(cut), UNKNOWN);
}

// A board family whose row is missing or incomplete compiles cleanly and
// falls back to the UNKNOWN row only at run time, on that board.
TEST(BoardTable, EveryFamilyHasOneCompleteRow) {
    for (BoardKind kind :
         {UNKNOWN, JETSON_NANO, JETSON, RASPBERRY_PI, RASPBERRY_PI_5, RADXA_ROCK}) {
        int rows = 0;
        // The comparison adds 1 for each matching row, so both a missing and a duplicated row fail
        // the check.
        for (const BoardProfile& row : board_table::rows()) rows += row.kind == kind;
        EXPECT_EQ(rows, 1) << "board " << kind;
        EXPECT_EQ(boardProfile(kind).kind, kind);
    }
    // Values with no enumerator must land on the UNKNOWN row too, so a lookup always yields a
    // usable profile.
    for (int unassigned : {1, 4, 8, -1}) {
        EXPECT_EQ(boardProfile(static_cast<BoardKind>(unassigned)).kind, UNKNOWN) << unassigned;
    }
    for (const board_table::ModelRule& rule : board_table::modelRules())
        EXPECT_EQ(boardProfile(rule.kind).kind, rule.kind) << "rule " << rule.word << " has no row";

    const uint32_t y12 = v4l2_fourcc('Y', '1', '2', ' '), y12p = v4l2_fourcc('Y', '1', '2', 'P');
    for (const BoardProfile& row : board_table::rows()) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_FALSE(row.name.empty());
        // The route decides which text a row must supply: a node name word for VideoNodeName, a
        // sensor entity for MediaGraph.
        if (row.route == CsiRoute::VideoNodeName) {
            EXPECT_FALSE(row.node_name_word.empty());
        }
        if (row.route == CsiRoute::MediaGraph) {
            EXPECT_FALSE(row.sensor_entity.empty());
        }
        // A link is optional, but a row naming its source must also name the sink.
        if (!row.link.source.empty()) {
            EXPECT_TRUE(row.hasMediaGraph()) << "a link needs a media graph";
            EXPECT_FALSE(row.link.sink.empty());
        }
        // In V4L2, type 1 is single-planar video capture and type 9 is multi-planar.
        EXPECT_TRUE(row.buffer_type == 1 || row.buffer_type == 9) << row.buffer_type;
        // Packed rows are only readable by the unpacking converter, and the
        // multi-planar format record always asks for plain Y12.
        EXPECT_TRUE(row.pixel_format == y12 || row.pixel_format == y12p);
        // Comparing the two conditions demands both directions: packed format if and only if
        // unpacking layout. With the next check, a type 9 row can therefore never use Unpack12.
        EXPECT_EQ(row.pixel_format == y12p, row.layout == FrameLayout::Unpack12);
        if (row.buffer_type == 9) {
            EXPECT_EQ(row.pixel_format, y12);
        }
        // A shift of 16 or more would leave nothing of a 16-bit sample.
        EXPECT_LT(row.sample_shift, 16);
    }
}
