/*
 * test_markup.cpp: the user's markup of a recording over the protocol, in
 * the form of each version band: the cut list (its placeholder entries
 * left out), the bookmark read (two halves up to 65, one decimal from 66)
 * and the bookmark stored (halves up to 65, a padded decimal from 66 to
 * 76, a bare decimal from 77); and the Services' {"long":N} answer. Each row
 * plays the backend's side over a loopback socket and checks what the
 * client sent and what it hands back.
 */
#include "proto_helpers.h"
#include "myth_services.h"

using namespace proto_test;

namespace {

using Markup = CommandTest;

// The command text is the same for every row, so the version passed through myth_forms_Of decides
// only how the answer is read: type and mark pairs at 91, type, high half and low half triples at
// 65.
TEST_F(Markup, CutListPerForm)
{
    using script::expect;
    using script::reply;
    const std::string kCmd = "QUERY_CUTLIST 1001 1797969600";
    // Type 1 gives b_commercial true and type 0 gives false; entries of another type are dropped,
    // and the count handed back is the one after dropping. In the row at 65 the tokens 1, 1, 5
    // become a commercial mark at (1 << 32) + 5. An answer of -1, or one with fewer tokens than
    // its count needs, is still a success with no cuts.
    const struct {
        const char *name;
        int version;
        std::string answer;
        std::vector<myth_break_t> cuts;
    } rows[] = {
        {"none", 91, "-1", {}},
        {"whole marks", 91, "2[]:[]1[]:[]4500[]:[]0[]:[]6000", {{true, 4500}, {false, 6000}}},
        {"halves below 66", 65, "2[]:[]1[]:[]1[]:[]5[]:[]0[]:[]1[]:[]10",
         {{true, (1LL << 32) + 5}, {false, (1LL << 32) + 10}}},
        {"the placeholder is no cut", 91, "3[]:[]-2[]:[]0[]:[]1[]:[]4500[]:[]0[]:[]6000",
         {{true, 4500}, {false, 6000}}},
        {"only another type", 91, "1[]:[]4[]:[]100", {}},
        /* "10" is not "1": a type is matched whole. */
        {"a type with more behind it", 91, "2[]:[]10[]:[]1[]:[]0[]:[]2", {{false, 2}}},
        {"entries short of their fields", 65, "2[]:[]1[]:[]0", {}},
    };
    for (const auto &r : rows) {
        myth_break_t *p_cuts = nullptr;
        // Starts at -1 so that a list without cuts must be reported by writing 0, not by leaving
        // the count alone.
        int i_count = -1;
        play(r.name, {expect(kCmd, reply(r.answer))}, {kCmd}, [&](int fd) {
            EXPECT_EQ(myth_cmd_CutList(obj, fd, myth_forms_Of(r.version), "1001", "1797969600",
                                       100, &p_cuts, &i_count),
                      0)
                << r.name;
        });
        // A wrong count ends the test here, because the loop below uses i_count to index r.cuts.
        ASSERT_EQ(i_count, (int)r.cuts.size()) << r.name;
        for (int i = 0; i < i_count; i++) {
            EXPECT_EQ(p_cuts[i].b_commercial, r.cuts[(size_t)i].b_commercial) << r.name << " " << i;
            EXPECT_EQ(p_cuts[i].i_mark, r.cuts[(size_t)i].i_mark) << r.name << " " << i;
        }
        // The array belongs to the caller once the command returns, and each row gets a new one.
        free(p_cuts);
    }
}

TEST_F(Markup, BookmarkReadPerForm)
{
    using script::expect;
    using script::reply;
    const std::string kCmd = "QUERY_BOOKMARK 1001 1797969600";
    // The low half is read as 32 unsigned bits although it travels signed: halves 1 and -1 give
    // 0x1ffffffff, not one less than 1 << 32. Having no bookmark is a success with frame 0, and so
    // is an answer that is negative or not a number; just the lost reply is an error.
    const struct {
        const char *name;
        int version;
        std::string answer;
        int result;
        int64_t frame;
    } rows[] = {
        {"halves at 56", 56, "0[]:[]750", 0, 750},
        {"halves at 65 with a high half", 65, "1[]:[]-1", 0, (int64_t)0x1ffffffffLL},
        {"one decimal from 66", 66, "750", 0, 750},
        {"one decimal at 91", 91, "4294967296", 0, 4294967296LL},
        {"none", 91, "0", 0, 0},
        {"none in halves", 56, "0[]:[]0", 0, 0},
        {"a negative answer is none", 91, "-1", 0, 0},
        {"text is none", 91, "FAILED", 0, 0},
        {"reply lost", 91, "", ZEM_EGENERIC, -7},
    };
    for (const auto &r : rows) {
        // No row expects -7 from a successful read, so finding it afterwards shows that the failed
        // call left the output untouched.
        int64_t i_frame = -7;
        // A row with an error result never gets its answer sent: the step closes the connection in
        // place of the reply.
        std::vector<script::Step> steps = {
            r.result == 0 ? expect(kCmd, reply(r.answer)) : expect(kCmd, script::close_before())};
        play(r.name, steps, {kCmd}, [&](int fd) {
            EXPECT_EQ(myth_cmd_Bookmark(obj, fd, myth_forms_Of(r.version), "1001", "1797969600",
                                        &i_frame),
                      r.result)
                << r.name;
        });
        EXPECT_EQ(i_frame, r.frame) << r.name;
    }
}

TEST_F(Markup, BookmarkStoredPerForm)
{
    using script::expect;
    using script::reply;
    // The halves form cuts the frame at bit 32 and prints each half as a signed number: 3000000000
    // - 4294967296 = -1294967296, with a high half of 0. A refusal by the backend yields 1, which
    // callers can tell from ZEM_EGENERIC, the result when nothing could be sent.
    const struct {
        const char *name;
        int version;
        int64_t frame;
        std::string wire; /* empty: nothing is sent */
        std::string answer;
        int result;
    } rows[] = {
        {"halves at 56", 56, 750, "SET_BOOKMARK 1001 1797969600 0 750", "OK", 0},
        {"halves at 65, high half set", 65, (1LL << 32) + 3, "SET_BOOKMARK 1001 1797969600 1 3",
         "OK", 0},
        {"a low half past 2^31 is sent signed", 60, 3000000000LL,
         "SET_BOOKMARK 1001 1797969600 0 -1294967296", "OK", 0},
        {"padded at 66", 66, 750, "SET_BOOKMARK 1001 1797969600 750 0", "OK", 0},
        {"padded at 76", 76, 750, "SET_BOOKMARK 1001 1797969600 750 0", "OK", 0},
        {"bare from 77", 77, 750, "SET_BOOKMARK 1001 1797969600 750", "OK", 0},
        {"bare at 91", 91, 4294967296LL, "SET_BOOKMARK 1001 1797969600 4294967296", "OK", 0},
        {"clearing", 91, 0, "SET_BOOKMARK 1001 1797969600 0", "OK", 0},
        {"refused", 91, 750, "SET_BOOKMARK 1001 1797969600 750", "FAILED", 1},
        {"a negative frame sends nothing", 91, -1, "", "", ZEM_EGENERIC},
    };
    for (const auto &r : rows) {
        std::vector<script::Step> steps;
        std::vector<std::string> wire;
        // With an empty wire text both lists stay empty, so the row expects no command at all.
        if (!r.wire.empty()) {
            steps.push_back(expect(r.wire, reply(r.answer)));
            wire.push_back(r.wire);
        }
        play(r.name, steps, wire, [&](int fd) {
            EXPECT_EQ(myth_cmd_SetBookmark(obj, fd, myth_forms_Of(r.version), "1001",
                                           "1797969600", r.frame),
                      r.result)
                << r.name;
        });
    }
    /* Keys that are not plain numbers never reach the command. */
    play("a channel that is no number", {}, {}, [&](int fd) {
        // The space would add an argument to the command, and the separator in the next call would
        // split its token in two, so both keys must be refused before anything is sent.
        EXPECT_EQ(myth_cmd_SetBookmark(obj, fd, myth_forms_Of(91), "1001 2", "1797969600", 5),
                  ZEM_EGENERIC);
        EXPECT_EQ(myth_cmd_Bookmark(obj, fd, myth_forms_Of(91), "1001", "1797969600[]:[]x",
                                    nullptr),
                  ZEM_EGENERIC);
    });
}

TEST(MarkupJson, LongAnswer)
{
    // The member must be an integer as a whole: "12a" is refused, not read as 12, and twenty nines
    // exceed the 64-bit maximum of about 9.2e18.
    const struct {
        const char *name;
        std::string json;
        int result;
        int64_t value;
    } rows[] = {
        {"quoted", "{\"long\":\"1234\"}", 0, 1234},
        {"bare", "{\"long\":1234}", 0, 1234},
        {"negative", "{\"long\":\"-1\"}", 0, -1},
        {"other members beside it", "{\"x\":[1,2,{\"y\":3}],\"long\":\"5\"}", 0, 5},
        {"no member", "{\"bool\":true}", ZEM_EGENERIC, -7},
        {"not a number", "{\"long\":\"12a\"}", ZEM_EGENERIC, -7},
        {"a fraction", "{\"long\":1.5}", ZEM_EGENERIC, -7},
        {"past 64 bits", "{\"long\":\"99999999999999999999\"}", ZEM_EGENERIC, -7},
        {"not JSON", "<html>", ZEM_EGENERIC, -7},
        {"an array", "[1]", ZEM_EGENERIC, -7},
        {"deeply nested", std::string(5000, '[') + std::string(5000, ']'), ZEM_EGENERIC, -7},
    };
    for (const auto &r : rows) {
        // On each failing row the value must still be -7, so a caller's default survives an
        // unreadable answer.
        int64_t v = -7;
        EXPECT_EQ(myth_json_Long(r.json.data(), r.json.size(), &v), r.result) << r.name;
        EXPECT_EQ(v, r.value) << r.name;
    }
}

} // namespace
