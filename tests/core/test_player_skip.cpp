/*
 * test_player_skip.cpp: the runs of bytes zem play --skip leaves out, read
 * from a stream's titles: each Commercial of "Cuts" to the next Show, each
 * Cut of "Cut list" to the next Keep, a start without an end running to the
 * end, overlaps joined, and seekpoints a hostile module could give
 * (unsorted, negative, past the end, unnamed) kept out of the ranges.
 */
#include "zem_player.h"
#include "zem_remux.h"

#include <gtest/gtest.h>

namespace {

zem::title_view title(const char *psz_name, std::vector<std::pair<const char *, int64_t>> points)
{
    zem::title_view t;
    t.name = psz_name;
    t.b_name = true;
    t.b_menu = true;
    t.i_length = t.i_size = 0;
    for (const auto &p : points) {
        zem::seekpoint_view v;
        v.b_name = p.first != nullptr;
        v.name = p.first != nullptr ? p.first : "";
        v.i_byte_offset = p.second;
        v.i_time_offset = -1;
        v.i_level = 0;
        v.i_source = 0;
        t.points.push_back(v);
    }
    return t;
}

TEST(PlayerSkip, RangesFromTheTitles)
{
    using ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    const zem::title_view cuts = title("Cuts", {{"Start", 0}, {"Commercial", 100}, {"Show", 200},
                                                {"Commercial", 500}, {"Show", 600}});
    const zem::title_view list = title("Cut list", {{"Cut", 150}, {"Keep", 300}, {"Cut", 900}});
    const struct {
        const char *name;
        std::vector<zem::title_view> titles;
        int what;
        uint64_t size;
        ranges want;
    } rows[] = {
        {"commercials", {cuts, list}, zem::SKIP_COMMERCIALS, 1000, {{100, 200}, {500, 600}}},
        {"cuts, the last to the end", {cuts, list}, zem::SKIP_CUTS, 1000, {{150, 300}, {900, 1000}}},
        {"all, overlaps joined", {cuts, list}, zem::SKIP_COMMERCIALS | zem::SKIP_CUTS, 1000,
         {{100, 300}, {500, 600}, {900, 1000}}},
        {"nothing asked", {cuts, list}, 0, 1000, {}},
        {"no cut list", {cuts}, zem::SKIP_CUTS, 1000, {}},
        {"a break without a show runs to the end",
         {title("Cuts", {{"Start", 0}, {"Commercial", 700}})}, zem::SKIP_COMMERCIALS, 1000,
         {{700, 1000}}},
        {"a show before its break does not end it",
         {title("Cuts", {{"Show", 50}, {"Commercial", 100}, {"Show", 80}, {"Show", 250}})},
         zem::SKIP_COMMERCIALS, 1000, {{100, 250}}},
        {"an end past the stream stops at its end",
         {title("Cuts", {{"Commercial", 900}, {"Show", 5000}})}, zem::SKIP_COMMERCIALS, 1000,
         {{900, 1000}}},
        {"starts outside the stream or unnamed are none",
         {title("Cuts", {{"Commercial", -1}, {"Show", 10}, {"Commercial", 1000}, {nullptr, 20},
                         {"Show", 30}})},
         zem::SKIP_COMMERCIALS, 1000, {}},
        {"unsorted breaks come out sorted",
         {title("Cuts", {{"Commercial", 500}, {"Show", 600}}),
          title("Cut list", {{"Cut", 100}, {"Keep", 200}})},
         zem::SKIP_COMMERCIALS | zem::SKIP_CUTS, 1000, {{100, 200}, {500, 600}}},
        {"a title of another name is not read",
         {title("Chapters", {{"Commercial", 100}, {"Show", 200}})}, zem::SKIP_COMMERCIALS, 1000,
         {}},
        {"a stream of unknown size has nothing to leave out", {cuts}, zem::SKIP_COMMERCIALS, 0, {}},
    };
    for (const auto &r : rows) {
        ranges got;
        for (const zem::byte_range &b : zem::skip_ranges(r.titles, r.what, r.size))
            got.emplace_back(b.i_from, b.i_to);
        EXPECT_EQ(got, r.want) << r.name;
    }
}

/* Where the kept bytes of a copy from a start point join over a range:
 * the offsets the remux closes the time gap at, counted in kept bytes. */
TEST(PlayerSkip, JoinsInTheKeptBytes)
{
    const std::vector<zem::byte_range> two = {{100, 200}, {500, 600}};
    const struct {
        const char *name;
        std::vector<zem::byte_range> skips;
        uint64_t start, size;
        std::vector<uint64_t> want;
    } rows[] = {
        {"two ranges from the start", two, 0, 1000, {100, 400}},
        {"a start inside the first range joins only the second", two, 150, 1000, {300}},
        {"a start between them", two, 300, 1000, {200}},
        {"a start past both joins nothing", two, 700, 1000, {}},
        {"a range at the very start joins nothing", {{0, 100}, {500, 600}}, 0, 1000, {400}},
        {"a range to the end ends the copy", {{100, 200}, {500, 1000}}, 0, 1000, {100}},
        {"adjacent ranges are one join", {{100, 200}, {200, 300}}, 0, 1000, {100}},
        {"no ranges", {}, 0, 1000, {}},
    };
    for (const auto &r : rows)
        EXPECT_EQ(zem::kept_joins(r.skips, r.start, r.size), r.want) << r.name;
}

} // namespace
