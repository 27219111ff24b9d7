/*
 * test_timemap.cpp: the time map over recordings held in memory.
 *
 * Each recording's key frames are found the plain way (libavformat reading
 * every packet of the file from its start) and the map's answers, found by
 * a search of a few reads, must be the same key frames: the one at or
 * before each time, for times on, between and around them. The sample's
 * seek table (what a backend's index says) gives the bytes of its breaks.
 * Hostile readers: bytes that are no media, a reader that fails, one that
 * gives more than asked, a file cut short.
 */
#include "myth_timemap.h"
#include "plugin_fixture.h"
#include "zem_host.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/* A recording in memory, with faults to order. */
struct MemFile {
    std::string bytes;
    int64_t pos = 0;
    int reads = 0;
    int fail_at_read = 0;  /* the Nth read fails (0: none) */
    bool overgive = false; /* every read claims one byte more than asked */

    myth_tm_reader_t reader()
    {
        myth_tm_reader_t r;
        r.p_opaque = this;
        r.pf_seek = [](void *p, int64_t i_pos) {
            MemFile *f = (MemFile *)p;
            if (i_pos < 0 || i_pos > (int64_t)f->bytes.size())
                return -1;
            f->pos = i_pos;
            return 0;
        };
        r.pf_read = [](void *p, uint8_t *p_buf, int i_len) {
            MemFile *f = (MemFile *)p;
            if (++f->reads == f->fail_at_read)
                return -1;
            int64_t n = std::min<int64_t>(i_len, (int64_t)f->bytes.size() - f->pos);
            memcpy(p_buf, f->bytes.data() + f->pos, (size_t)n);
            f->pos += n;
            return (int)n + (f->overgive && n > 0 ? 1 : 0);
        };
        r.i_size = bytes.size();
        return r;
    }
};

struct Key {
    int64_t pos, time;
};

/* Every video key frame of the file, read in order from its start. */
std::vector<Key> plain_keys(const std::string &path)
{
    std::vector<Key> keys;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return keys;
    avformat_find_stream_info(fmt, nullptr);
    int v = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVPacket *pkt = av_packet_alloc();
    while (v >= 0 && av_read_frame(fmt, pkt) >= 0) {
        const AVStream *st = fmt->streams[v];
        if (pkt->stream_index == v && (pkt->flags & AV_PKT_FLAG_KEY) && pkt->pts != AV_NOPTS_VALUE)
            keys.push_back({pkt->pos, av_rescale_q(pkt->pts - st->start_time, st->time_base,
                                                   AV_TIME_BASE_Q)});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return keys;
}

/* The last key frame at or before time t; the start (0, 0) before the
 * first, and byte 0 for the first. */
Key key_at_or_before(const std::vector<Key> &keys, int64_t t)
{
    Key best{0, 0};
    for (const Key &k : keys)
        if (k.time <= t)
            best = k;
    if (!keys.empty() && best.pos == keys[0].pos)
        best.pos = 0;
    return best;
}

class TimeMapTest : public plugin_test::PluginTest {
protected:
    TimeMapTest() : PluginTest({2000, 2000, true}) {}
    void SetUp() override
    {
        PluginTest::SetUp();
        access = zh_access_new(nullptr, "myth", "");
        ASSERT_NE(access, nullptr);
        obj = ZEM_OBJECT(access);
    }
    void TearDown() override
    {
        if (access != nullptr)
            zem_object_release(access);
        PluginTest::TearDown();
    }
    access_t *access = nullptr;
    zem_object_t *obj = nullptr;
};

struct Recording {
    const char *name;
    std::string path;
    const char *vcodec;
    int64_t duration; /* microseconds */
    int channels;
};

std::vector<Recording> recordings()
{
    return {
        {"MPEG-2 transport stream", std::string(ZEM_SAMPLES_DIR) + "/1001_20261222200000.mpg",
         "mpeg2video", 10000000, 2},
        {"MPEG-2 program stream", std::string(ZEM_TIMEMAP_DATA) + "/ps_mpeg2.mpg", "mpeg2video",
         8000000, 1},
        {"H.264 transport stream", std::string(ZEM_TIMEMAP_DATA) + "/ts_h264.ts", "h264", 8000000, 1},
    };
}

TEST_F(TimeMapTest, HeadGivesTheStreamsTheRateAndTheDuration)
{
    for (const Recording &rec : recordings()) {
        SCOPED_TRACE(rec.name);
        MemFile file;
        file.bytes = slurp(rec.path);
        ASSERT_FALSE(file.bytes.empty());
        myth_tm_reader_t reader = file.reader();
        myth_timemap_t map;
        ASSERT_EQ(myth_timemap_Open(&map, obj, &reader), 0);
        EXPECT_STREQ(map.media.sz_vcodec, rec.vcodec);
        EXPECT_EQ(map.media.i_width, 320);
        EXPECT_EQ(map.media.i_height, 240);
        EXPECT_EQ(map.i_fps_num, 25);
        EXPECT_EQ(map.i_fps_den, 1);
        EXPECT_TRUE(map.media.b_audio);
        EXPECT_STREQ(map.media.sz_acodec, "mp2");
        EXPECT_EQ(map.media.i_rate, 48000);
        EXPECT_EQ(map.media.i_channels, rec.channels);
        /* Within a frame of what was encoded. */
        EXPECT_NEAR((double)map.i_duration, (double)rec.duration, 40000.0);
        /* The head and the tail, not the whole file. */
        EXPECT_LE(map.i_bytes, (int64_t)(MYTH_TM_PROBE_BYTES + MYTH_TM_TAIL_BYTES + 3 * MYTH_TM_BLOCK));
        myth_timemap_Close(&map);
        myth_timemap_Close(&map); /* twice is harmless */
    }
}

/* Times on each key frame, a microsecond either side of it, between key
 * frames, before the first and past the end: the map's key frame is the
 * plain read's, whether the file is scanned or searched in small spans. */
TEST_F(TimeMapTest, TimeToByteIsTheKeyFrameAtOrBeforeTheTime)
{
    for (const Recording &rec : recordings()) {
        /* Every key frame of a transport stream is stamped and placed; the
         * program stream's are not (below). */
        if (std::string(rec.name).find("program") != std::string::npos)
            continue;
        std::vector<Key> keys = plain_keys(rec.path);
        ASSERT_GE(keys.size(), 4u) << rec.name;
        std::vector<int64_t> times = {0, 1, rec.duration - 1, rec.duration + 5000000};
        for (const Key &k : keys)
            for (int64_t d : {-1, 0, 1, 200000})
                if (k.time + d >= 0)
                    times.push_back(k.time + d);
        for (int64_t span : {(int64_t)MYTH_TM_SCAN_SPAN, (int64_t)4096, (int64_t)1}) {
            MemFile file;
            file.bytes = slurp(rec.path);
            myth_tm_reader_t reader = file.reader();
            myth_timemap_t map;
            ASSERT_EQ(myth_timemap_Open(&map, obj, &reader), 0) << rec.name;
            map.i_scan_span = span;
            for (int64_t t : times) {
                SCOPED_TRACE(std::string(rec.name) + " span " + std::to_string(span) + " t " +
                             std::to_string(t));
                int64_t i_byte = -1, i_time = -1;
                int i_seeks = map.i_seeks;
                ASSERT_EQ(myth_timemap_TimeToByte(&map, obj, t, &i_byte, &i_time), 0);
                Key want = key_at_or_before(keys, t);
                EXPECT_EQ(i_byte, want.pos);
                EXPECT_EQ(i_time, want.time);
                EXPECT_LE(map.i_seeks - i_seeks, MYTH_TM_STEPS + 2);
            }
            myth_timemap_Close(&map);
        }
    }
}

/* Every frame of the sample: the byte of its key frame at or before it.
 * The encoder put key frames of their own at the breaks (frames 75 and
 * 150, where the pictures change), between those of its 12-frame groups. */
TEST_F(TimeMapTest, FrameToByteMatchesTheSeekTable)
{
    const std::vector<std::pair<int64_t, int64_t>> table = {
        {0, 0}, {12, 24252}, {24, 51888}, {36, 79524}, {48, 107348},
        {60, 136300}, {72, 164500}, {75, 180480}, {87, 200220}, {99, 217892},
        {111, 235564}, {123, 253236}, {135, 270908}, {147, 288580}, {150, 296288},
        {162, 324488}, {174, 351936}, {186, 379572}, {198, 407396}, {210, 436348},
        {222, 464360}, {234, 493500}, {246, 521324}};
    MemFile file;
    file.bytes = slurp(std::string(ZEM_SAMPLES_DIR) + "/1001_20261222200000.mpg");
    myth_tm_reader_t reader = file.reader();
    myth_timemap_t map;
    ASSERT_EQ(myth_timemap_Open(&map, obj, &reader), 0);
    map.i_scan_span = 8192;
    for (int64_t frame = 0; frame < 270; frame += 1) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        int64_t want = 0, want_frame = 0;
        for (const auto &row : table)
            if (row.first <= frame) {
                want = row.second;
                want_frame = row.first;
            }
        int64_t i_byte = -1, i_time = -1;
        ASSERT_EQ(myth_timemap_FrameToByte(&map, obj, frame, &i_byte, &i_time), 0);
        EXPECT_EQ(i_byte, want);
        EXPECT_EQ(i_time, want_frame * 40000);
    }
    /* And back: the key frame at or after a byte. */
    int64_t i_time = -1, i_key = -1;
    ASSERT_EQ(myth_timemap_ByteToTime(&map, obj, 164500, &i_time, &i_key), 0);
    EXPECT_EQ(i_key, 164500);
    EXPECT_EQ(i_time, 72 * 40000);
    ASSERT_EQ(myth_timemap_ByteToTime(&map, obj, 164501, &i_time, &i_key), 0);
    EXPECT_EQ(i_key, 180480);
    EXPECT_NE(myth_timemap_ByteToTime(&map, obj, (int64_t)file.bytes.size() - 100, &i_time, &i_key), 0);
    int64_t i_byte = -1;
    EXPECT_NE(myth_timemap_FrameToByte(&map, obj, -1, &i_byte, &i_time), 0);
    myth_timemap_Close(&map);
}

/* The program stream's muxer stamps and places only some of its frames
 * (most key frames come without a presentation time or a byte of their
 * own, so the plain read above passes them over): the map takes their
 * decoding time and the byte of the packet before. Its groups are 12
 * frames at 25 fps from 0; the middle of each group gives that group's key
 * frame within three frames of the group's start, each at a byte past the
 * previous group's. */
TEST_F(TimeMapTest, ProgramStreamKeyFramesWithoutStamps)
{
    MemFile file;
    file.bytes = slurp(std::string(ZEM_TIMEMAP_DATA) + "/ps_mpeg2.mpg");
    myth_tm_reader_t reader = file.reader();
    myth_timemap_t map;
    ASSERT_EQ(myth_timemap_Open(&map, obj, &reader), 0);
    for (int64_t span : {(int64_t)MYTH_TM_SCAN_SPAN, (int64_t)4096}) {
        map.i_scan_span = span;
        int64_t i_last = -1;
        for (int64_t g = 0; g < 16; g++) {
            SCOPED_TRACE("span " + std::to_string(span) + " group " + std::to_string(g));
            int64_t i_byte = -1, i_time = -1;
            ASSERT_EQ(myth_timemap_TimeToByte(&map, obj, g * 480000 + 240000, &i_byte, &i_time), 0);
            EXPECT_NEAR((double)i_time, (double)(g * 480000), 120000.0);
            EXPECT_GT(i_byte, i_last);
            i_last = i_byte;
        }
    }
    myth_timemap_Close(&map);
}

TEST(FrameTime, RoundsAndRefusesWhatIsNoRate)
{
    struct Row {
        int64_t frame;
        int num, den;
        int64_t want;
    } rows[] = {
        {0, 25, 1, 0},          {75, 25, 1, 3000000},        {1, 30000, 1001, 33367},
        {-1, 25, 1, -1},        {10, 0, 1, -1},              {10, 25, 0, -1},
        {10, -25, 1, -1},       {INT64_MAX, 1, 1000, INT64_MAX / 2},
    };
    for (const Row &r : rows)
        EXPECT_EQ(myth_FrameTime(r.frame, r.num, r.den), r.want)
            << r.frame << " at " << r.num << "/" << r.den;
}

/* What is no recording fails the open within the head's budget, and leaves
 * nothing allocated (the leak checker watches). */
TEST_F(TimeMapTest, NoMediaFailsTheOpenWithinItsBudget)
{
    std::mt19937 rng(7);
    std::string noise(3 * 1024 * 1024, '\0');
    for (char &c : noise)
        c = (char)(rng() & 0xFF);
    std::string ts_noise = noise; /* sync bytes in place, the rest noise */
    for (size_t i = 0; i < ts_noise.size(); i += 188)
        ts_noise[i] = 0x47;
    std::string program = slurp(std::string(ZEM_TIMEMAP_DATA) + "/ps_mpeg2.mpg");
    struct Row {
        const char *name;
        std::string bytes;
    } rows[] = {
        {"empty", ""},
        {"zeros", std::string(2 * 1024 * 1024, '\0')},
        {"noise", noise},
        {"transport noise", ts_noise},
        {"text", std::string(100000, 'a')},
        {"a head cut in its first packet", program.substr(0, 100)},
    };
    for (Row &row : rows) {
        MemFile file;
        file.bytes = row.bytes;
        myth_tm_reader_t reader = file.reader();
        myth_timemap_t map;
        EXPECT_NE(myth_timemap_Open(&map, obj, &reader), 0) << row.name;
        EXPECT_EQ(map.p_av, nullptr) << row.name;
        EXPECT_LE(map.i_bytes, (int64_t)(MYTH_TM_PROBE_BYTES + 2 * MYTH_TM_BLOCK)) << row.name;
        myth_timemap_Close(&map);
    }
}

/* A reader that fails at its Nth read, for every N an open and a point
 * make, and one that gives more than it was asked: every call comes back,
 * with an answer or a failure, never a wrong byte. */
TEST_F(TimeMapTest, FailingReadersFailCleanly)
{
    std::string path = std::string(ZEM_TIMEMAP_DATA) + "/ts_h264.ts";
    std::vector<Key> keys = plain_keys(path);
    std::string bytes = slurp(path);
    for (int n = 1; n < 80; n++) {
        MemFile file;
        file.bytes = bytes;
        file.fail_at_read = n;
        myth_tm_reader_t reader = file.reader();
        myth_timemap_t map;
        if (myth_timemap_Open(&map, obj, &reader) != 0)
            continue;
        map.i_scan_span = 2048;
        int64_t i_byte = -1, i_time = -1;
        if (myth_timemap_TimeToByte(&map, obj, 5300000, &i_byte, &i_time) == 0)
            EXPECT_EQ(i_byte, key_at_or_before(keys, 5300000).pos) << "read " << n;
        myth_timemap_Close(&map);
    }
    MemFile file;
    file.bytes = bytes;
    file.overgive = true;
    myth_tm_reader_t reader = file.reader();
    myth_timemap_t map;
    EXPECT_NE(myth_timemap_Open(&map, obj, &reader), 0);
    myth_timemap_Close(&map);
}

/* A recording whose end is missing (a cut file, or one whose size is
 * larger than what it holds yet): the duration is that of what it holds,
 * and times past it give the last key frame there is. */
TEST_F(TimeMapTest, CutFileMapsWhatItHolds)
{
    std::string path = std::string(ZEM_SAMPLES_DIR) + "/1001_20261222200000.mpg";
    std::vector<Key> keys = plain_keys(path);
    MemFile file;
    file.bytes = slurp(path).substr(0, 250000);
    myth_tm_reader_t reader = file.reader();
    myth_timemap_t map;
    ASSERT_EQ(myth_timemap_Open(&map, obj, &reader), 0);
    EXPECT_GT(map.i_duration, 3000000);
    EXPECT_LT(map.i_duration, 6000000);
    int64_t i_byte = -1, i_time = -1;
    ASSERT_EQ(myth_timemap_TimeToByte(&map, obj, 9000000, &i_byte, &i_time), 0);
    EXPECT_EQ(i_byte, 235564);
    myth_timemap_Close(&map);
}

} // namespace
