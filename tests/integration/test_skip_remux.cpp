/*
 * test_skip_remux.cpp: zem play --skip against mythsim. What it keeps of a
 * transport or program stream is remuxed so the timestamps close up over
 * each left-out range: read back with libavformat, the result carries every
 * packet the kept bytes hold, unchanged, and plays for the show's length
 * with no gap. Bytes that are no container are copied as they are.
 */
#include "media_read.h"
#include "proc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using ztest::contains;
using ztest::describe;
using ztest::run_result;

const char *const TS_SAMPLE = "1001_20261222200000.mpg";
const char *const PS_SAMPLE = "3001_20261224200000.mpg";
const char *const H264_SAMPLE = "3003_20261224220000.mpg";
const char *const DENSE_SAMPLE = "3004_20261224230000.mpg";
const char *const NOT_MEDIA = "3002_20261224210000.mpg";

class ZemSkip : public ::testing::Test {
protected:
    ztest::temp_dir home, root;
    /* The plug-in's usual backend, which answers the seek-table query, and
     * 0.23, which has none: its breaks come from the recordings' timestamps. */
    ztest::simulator sim, old;
    std::string ts, ps, h264, dense, noise;

    ztest::env_list env() const
    {
        return {{"HOME", home.path}, {"XDG_CONFIG_HOME", home.path + "/config"}, {"TERM", "dumb"}};
    }

    run_result zem(std::vector<std::string> args) const
    {
        args.insert(args.begin(), ZEM_BIN);
        return ztest::run(args, env(), 60);
    }

    void SetUp() override
    {
        const std::string samples = ZEM_SAMPLES_DIR;
        ts = ztest::read_file(samples + "/" + TS_SAMPLE);
        ASSERT_FALSE(ts.empty());
        ASSERT_TRUE(ztest::write_file(root.path + "/" + TS_SAMPLE, ts));
        ASSERT_TRUE(ztest::write_file(root.path + "/" + TS_SAMPLE + ".meta",
                                      ztest::read_file(samples + "/" + TS_SAMPLE + ".meta")));
        /* The program stream at 25 fps with a break from 2 s to 5 s, which
         * the recording's timestamps place. */
        ps = ztest::read_file(std::string(ZEM_TIMEMAP_DATA) + "/ps_mpeg2.mpg");
        ASSERT_FALSE(ps.empty());
        ASSERT_TRUE(ztest::write_file(root.path + "/" + PS_SAMPLE, ps));
        ASSERT_TRUE(ztest::write_file(root.path + "/" + PS_SAMPLE + ".meta",
                                      "title = Program Stream\ncommbreaks = 4:50, 5:125\n"));
        h264 = ztest::read_file(std::string(ZEM_TIMEMAP_DATA) + "/ts_h264.ts");
        ASSERT_FALSE(h264.empty());
        ASSERT_TRUE(ztest::write_file(root.path + "/" + H264_SAMPLE, h264));
        ASSERT_TRUE(ztest::write_file(root.path + "/" + H264_SAMPLE + ".meta",
                                      "title = H.264\ncommbreaks = 4:50, 5:125\n"));
        /* Cut at frames 24 and 60, the audio past the cut comes out of the
         * demuxer before the last video frame ahead of it. */
        dense = ztest::read_file(std::string(ZEM_TIMEMAP_DATA) + "/ts_mpeg2_dense.ts");
        ASSERT_FALSE(dense.empty());
        ASSERT_TRUE(ztest::write_file(root.path + "/" + DENSE_SAMPLE, dense));
        ASSERT_TRUE(ztest::write_file(root.path + "/" + DENSE_SAMPLE + ".meta",
                                      "title = Dense\ncommbreaks = 4:30, 5:70\n"));
        /* No container at all, with a break its seek table places. */
        noise = ztest::noise(300000, 5);
        ASSERT_TRUE(ztest::write_file(root.path + "/" + NOT_MEDIA, noise));
        ASSERT_TRUE(ztest::write_file(root.path + "/" + NOT_MEDIA + ".meta",
                                      "title = Noise\ncommbreaks = 4:100, 5:200\n"
                                      "seektable = every 10 frames ~ 1000 bytes\n"));
        std::string why;
        ASSERT_TRUE(sim.start(MYTHSIM_BIN, {"--root", root.path}, &why)) << why;
        ASSERT_TRUE(old.start(MYTHSIM_BIN, {"--root", root.path, "--release", "0.23"}, &why))
            << why;
    }

    std::string url(const char *psz_file, bool b_old = false) const
    {
        return "myth://127.0.0.1:" + std::to_string((b_old ? old : sim).port) + "/" + psz_file;
    }

    /* The first Commercial to the Show after it, as zem info places them. */
    std::pair<long long, long long> commercial(const std::string &u)
    {
        run_result r = zem({"info", u, "--json"});
        EXPECT_EQ(r.status, 0) << describe(r);
        nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        long long i_from = -1, i_to = -1;
        if (doc.is_object() && doc["titles"].is_array())
            for (const auto &t : doc["titles"])
                if (t["name"] == "Cuts")
                    for (const auto &p : t["seekpoints"]) {
                        if (p["name"] == "Commercial" && i_from < 0)
                            i_from = p["byte_offset"].get<long long>();
                        else if (p["name"] == "Show" && i_from >= 0 && i_to < 0)
                            i_to = p["byte_offset"].get<long long>();
                    }
        EXPECT_GT(i_from, 0) << r.out;
        EXPECT_GT(i_to, i_from) << r.out;
        return {i_from, i_to};
    }
};

std::string without(const std::string &whole, std::pair<long long, long long> range)
{
    return whole.substr(0, (size_t)range.first) + whole.substr((size_t)range.second);
}

/* Each sample, skipping its commercial: the same container, every kept
 * packet, the show's length (the recording less the break, within a
 * second) and no step in time that a player would wait out; the byte-exact
 * skip of the same range has the gap that the remux closes. */
TEST_F(ZemSkip, TimestampsCloseUpOverTheCommercial)
{
    const struct {
        const char *file;
        bool b_old; /* on 0.23, which places breaks by timestamps */
        const std::string *whole;
        const char *format;
        int64_t i_show_us; /* the recording's length less the commercial's */
    } rows[] = {
        {TS_SAMPLE, false, &ts, "mpegts", 10000000 - 3000000},
        {TS_SAMPLE, true, &ts, "mpegts", 10000000 - 3000000},
        {PS_SAMPLE, true, &ps, "mpeg", 7890000 - 3000000},
        {H264_SAMPLE, true, &h264, "mpegts", 8010000 - 3000000},
        {DENSE_SAMPLE, true, &dense, "mpegts", 4000000 - 1600000},
    };
    for (const auto &row : rows) {
        const std::string u = url(row.file, row.b_old);
        std::pair<long long, long long> range = commercial(u);
        const std::string out = home.path + "/skipped.mpg";
        run_result r = zem({"-v", "play", u, "--skip", "commercials", "-o", out});
        ASSERT_EQ(r.status, 0) << u << "\n" << describe(r);
        EXPECT_TRUE(contains(r.err, "remuxed ")) << describe(r);
        ztest::media_read got = ztest::read_media(ztest::read_file(out));
        ztest::media_read bytes = ztest::read_media(without(*row.whole, range));
        ASSERT_TRUE(got.b_ok) << u;
        ASSERT_TRUE(bytes.b_ok) << u;
        EXPECT_EQ(got.format, row.format) << u;
        EXPECT_EQ(ztest::packets_differ(got, bytes, ztest::remux_dropped(r.err)), "") << u;

        EXPECT_NEAR((double)got.span('v'), (double)row.i_show_us, 1e6) << u;
        EXPECT_NEAR((double)got.span('a'), (double)row.i_show_us, 1e6) << u;
        EXPECT_LT(got.largest_step('v'), 200000) << u;
        EXPECT_LT(got.largest_step('a'), 200000) << u;
        EXPECT_GT(bytes.largest_step('v'), 1000000) << u << ": the fixture has no gap";

        /* Written to a pipe: the same stream. */
        r = zem({"play", u, "--skip", "commercials", "-o", "-"});
        ASSERT_EQ(r.status, 0) << u << "\n" << describe(r);
        EXPECT_TRUE(r.out == ztest::read_file(out)) << u << ": stdout differs from -o";
    }
}

/* Bytes that are no container are left out as bytes, the rest copied as
 * they are, and -v says why. */
TEST_F(ZemSkip, NoContainerIsCopiedAsBytes)
{
    std::pair<long long, long long> range = commercial(url(NOT_MEDIA));
    const std::string out = home.path + "/skipped.mpg";
    run_result r = zem({"-v", "play", url(NOT_MEDIA), "--skip", "commercials", "-o", out});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(ztest::read_file(out) == without(noise, range));
    EXPECT_TRUE(contains(r.err, "written as they are")) << describe(r);
    r = zem({"play", url(NOT_MEDIA), "--skip", "commercials", "-o", "-"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(r.out == without(noise, range));
    EXPECT_EQ(r.err, "") << describe(r);
}

/* A play that starts past the commercial joins nothing: its bytes are the
 * file's from the start point, untouched. */
TEST_F(ZemSkip, NoJoinNoRemux)
{
    std::pair<long long, long long> range = commercial(url(TS_SAMPLE));
    const std::string out = home.path + "/late.mpg";
    run_result r = zem({"play", url(TS_SAMPLE), "--skip", "commercials", "--seek",
                        std::to_string(range.second), "-o", out});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(ztest::read_file(out) == ts.substr((size_t)range.second));
}

} // namespace
