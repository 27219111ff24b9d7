/*
 * test_zem_text.cpp: the zem program's text helpers and settings file,
 * tested in-process: number parsing of option values, password redaction,
 * output safety for hostile backend texts, durations, the cut-list bar and
 * the rewriting of the settings file.
 */
#include "proc.h"
#include "zem_settings.h"
#include "zem_text.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(ZemText, ParseInt64)
{
    struct row {
        const char *name, *text;
        int64_t i_min, i_max;
        bool b_ok;
        int64_t i_value;
    } rows[] = {
        {"zero", "0", 0, 100, true, 0},
        {"plain", "32768", 1, INT64_MAX, true, 32768},
        {"negative allowed", "-5", -10, 10, true, -5},
        {"negative refused by range", "-5", 0, 10, false, 0},
        {"max", "9223372036854775807", 0, INT64_MAX, true, INT64_MAX},
        {"min", "-9223372036854775808", INT64_MIN, 0, true, INT64_MIN},
        {"overflow by one", "9223372036854775808", 0, INT64_MAX, false, 0},
        {"long overflow", "99999999999999999999999", 0, INT64_MAX, false, 0},
        {"above range", "101", 0, 100, false, 0},
        {"empty", "", 0, 100, false, 0},
        {"sign only", "-", -10, 10, false, 0},
        {"plus sign", "+5", 0, 10, false, 0},
        {"leading blank", " 5", 0, 10, false, 0},
        {"trailing junk", "5k", 0, 10, false, 0},
        {"hex", "0x10", 0, 100, false, 0},
    };
    for (const row &r : rows) {
        int64_t v = 12345;
        bool b = zem::parse_int64(r.text, r.i_min, r.i_max, &v);
        EXPECT_EQ(b, r.b_ok) << r.name;
        EXPECT_EQ(v, r.b_ok ? r.i_value : 12345) << r.name << ": untouched on failure";
    }
}

TEST(ZemText, ParseTime)
{
    struct row {
        const char *text;
        bool b_ok;
        int64_t i_us;
    } rows[] = {
        {"0", true, 0},
        {"6", true, 6000000},
        {"90.5", true, 90500000},
        {"1:30", true, 90000000},
        {"01:02:03.25", true, 3723250000LL},
        {"0:00.0000019", true, 1},
        {"3600000", true, 3600000000000LL},
        {"3600000.000001", false, 0},
        {"1:60", false, 0},
        {"1:00:60", false, 0},
        {"1:2:3:4", false, 0},
        {"", false, 0},
        {":30", false, 0},
        {"1:", false, 0},
        {"-5", false, 0},
        {"+5", false, 0},
        {"5.", false, 0},
        {".5", false, 0},
        {"1.2.3", false, 0},
        {"1e3", false, 0},
        {" 5", false, 0},
        {"99999999999", false, 0},
    };
    for (const row &r : rows) {
        int64_t v = 12345;
        EXPECT_EQ(zem::parse_time(r.text, &v), r.b_ok) << r.text;
        EXPECT_EQ(v, r.b_ok ? r.i_us : 12345) << r.text;
    }
}

TEST(ZemText, RedactUrl)
{
    struct row {
        const char *name;
        std::string in, out;
    } rows[] = {
        {"no login", "myth://host/file.mpg", "myth://host/file.mpg"},
        {"user only", "myth://user@host/f", "myth://user@host/f"},
        {"password", "myth://user:secret@host:6543/f", "myth://user:***@host:6543/f"},
        {"empty user", "myth://:secret@host/f", "myth://:***@host/f"},
        {"at in password", "myth://u:p@ss@host/f", "myth://u:***@host/f"},
        {"several at signs in password", "myth://u:@p@@ss@@host:6543/a@b", "myth://u:***@host:6543/a@b"},
        {"at in user and password", "myth://a@corp:p@ss@[::1]/f", "myth://a@corp:***@[::1]/f"},
        {"at in password, no path", "myth://u:p@ss@host", "myth://u:***@host"},
        {"empty login", "myth://@host/f", "myth://@host/f"},
        {"zero byte in password", std::string("myth://u:p\0w@host/f", 19), "myth://u:***@host/f"},
        {"at in path only", "myth://host/a:b@c", "myth://host/a:b@c"},
        {"no path", "myth://u:pw@host", "myth://u:***@host"},
        {"no scheme", "u:pw@host/x", "u:***@host/x"},
        {"port colon not password", "myth://host:6543/a@b", "myth://host:6543/a@b"},
        {"empty", "", ""},
    };
    for (const row &r : rows)
        EXPECT_EQ(zem::redact_url(r.in), r.out) << r.name;
}

TEST(ZemText, SplitScheme)
{
    struct row {
        const char *name, *in;
        bool b_ok;
        const char *scheme, *rest;
    } rows[] = {
        {"myth", "myth://host/f", true, "myth", "host/f"},
        {"upper case", "MYTH://host/f", true, "myth", "host/f"},
        {"live tv", "mythlivetv://h/", true, "mythlivetv", "h/"},
        {"empty rest", "myth://", true, "myth", ""},
        {"digits and signs", "a1+.-://x", true, "a1+.-", "x"},
        {"no separator", "myth:/host", false, "", ""},
        {"plain file", "/tmp/x.mpg", false, "", ""},
        {"empty scheme", "://x", false, "", ""},
        {"digit first", "1ab://x", false, "", ""},
        {"blank in scheme", "my th://x", false, "", ""},
    };
    for (const row &r : rows) {
        std::string s = "unset", rest = "unset";
        bool b = zem::split_scheme(r.in, &s, &rest);
        EXPECT_EQ(b, r.b_ok) << r.name;
        if (b && r.b_ok) {
            EXPECT_EQ(s, r.scheme) << r.name;
            EXPECT_EQ(rest, r.rest) << r.name;
        }
    }
}

TEST(ZemText, PrintableAndJson)
{
    struct row {
        const char *name;
        std::string in, printable, json;
    } rows[] = {
        {"plain", "News: Today", "News: Today", "\"News: Today\""},
        {"quote and backslash", "a\"b\\c", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"terminal escape", "x\x1b[2Jy", "x?[2Jy", "\"x\\u001b[2Jy\""},
        {"line breaks", "a\nb\rc\td", "a?b?c?d", "\"a\\nb\\rc\\td\""},
        {"delete", "a\x7f", "a?", "\"a\\u007f\""},
        {"utf-8 kept", "Caf\xc3\xa9 \xe2\x82\xac", "Caf\xc3\xa9 \xe2\x82\xac",
         "\"Caf\xc3\xa9 \xe2\x82\xac\""},
        {"four-byte kept", "\xf0\x9f\x93\xba", "\xf0\x9f\x93\xba", "\"\xf0\x9f\x93\xba\""},
        {"stray continuation is a C1 control", "a\x80z", "a?z", "\"a\\ufffdz\""},
        {"raw CSI byte", "a\x9b""2Jz", "a?2Jz", "\"a\\ufffd2Jz\""},
        {"raw byte above C1 kept", "a\xa0z", "a\xa0z", "\"a\\ufffdz\""},
        {"C1 in UTF-8", "a\xc2\x85z\xc2\x9b", "a?z?", "\"a\\u0085z\\u009b\""},
        {"first character past C1 kept", "\xc2\xa0", "\xc2\xa0", "\"\xc2\xa0\""},
        {"line and paragraph separators", "a\xe2\x80\xa8z\xe2\x80\xa9", "a?z?",
         "\"a\\u2028z\\u2029\""},
        {"truncated sequence", "a\xc3", "a\xc3", "\"a\\ufffd\""},
        {"overlong slash", "\xc0\xaf", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"surrogate: its C1 byte shown", "\xed\xa0\x80", "\xed\xa0?", "\"\\ufffd\\ufffd\\ufffd\""},
        {"past U+10FFFF: its C1 bytes shown", "\xf4\x90\x80\x80", "\xf4???",
         "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"nul byte", std::string("a\0b", 3), "a?b", "\"a\\u0000b\""},
    };
    for (const row &r : rows) {
        EXPECT_EQ(zem::printable(r.in), r.printable) << r.name;
        EXPECT_EQ(zem::json_string(r.in), r.json) << r.name;
    }
}

/* The bidirectional controls reorder a terminal's line ("evil\u202egpj.exe"
 * shows as "evilexe.jpg"): each is shown as '?' and escaped in JSON, while
 * its neighbours, and the joiners that emoji and scripts need, stay. */
TEST(ZemText, BidirectionalControlsAreShown)
{
    auto utf8 = [](uint32_t cp) {
        std::string s;
        if (cp < 0x800) {
            s += (char)(0xc0 | (cp >> 6));
        } else {
            s += (char)(0xe0 | (cp >> 12));
            s += (char)(0x80 | ((cp >> 6) & 0x3f));
        }
        s += (char)(0x80 | (cp & 0x3f));
        return s;
    };
    const uint32_t controls[] = {0x061c, 0x200e, 0x200f, 0x202a, 0x202b, 0x202c,
                                 0x202d, 0x202e, 0x2066, 0x2067, 0x2068, 0x2069};
    for (uint32_t cp : controls) {
        char sz_json[16];
        snprintf(sz_json, sizeof(sz_json), "\\u%04x", (unsigned)cp);
        std::string in = "evil" + utf8(cp) + "gpj.exe";
        EXPECT_EQ(zem::printable(in), "evil?gpj.exe") << std::hex << cp;
        EXPECT_EQ(zem::json_string(in), "\"evil" + std::string(sz_json) + "gpj.exe\"") << std::hex << cp;
    }
    const uint32_t kept[] = {0x061b, 0x061d, 0x200c, 0x200d, 0x2010, 0x202f, 0x2065, 0x206a};
    for (uint32_t cp : kept) {
        std::string in = "a" + utf8(cp) + "b";
        EXPECT_EQ(zem::printable(in), in) << std::hex << cp;
        EXPECT_EQ(zem::json_string(in), "\"" + in + "\"") << std::hex << cp;
    }
}

TEST(ZemText, Durations)
{
    struct row {
        const char *name;
        int64_t i_us;
        const char *text;
        int64_t i_m3u;
    } rows[] = {
        {"unknown", -1, "-", -1},
        {"zero", 0, "0:00", 0},
        {"half hour", 1800000000LL, "30:00", 1800},
        {"one hour", 3600000000LL, "1:00:00", 3600},
        {"rounding down", 1499999, "0:01", 1},
        {"rounding up", 1500000, "0:01", 2},
        {"negative", -600000000LL, "-10:00", -1},
        {"most negative", INT64_MIN, "-2562047788:00:54", -1},
    };
    for (const row &r : rows) {
        EXPECT_EQ(zem::format_duration(r.i_us), r.text) << r.name;
        EXPECT_EQ(zem::m3u_seconds(r.i_us), r.i_m3u) << r.name;
    }
}

TEST(ZemText, FormatPrintf)
{
    EXPECT_EQ(zem::format_printf("%-6s|%3d|%s", "ab", 7, ""), "ab    |  7|");
    EXPECT_EQ(zem::format_printf("no arguments"), "no arguments");
    /* longer than any fixed buffer: nothing is cut */
    std::string long_text(5000, 'x');
    EXPECT_EQ(zem::format_printf("<%s>", long_text.c_str()), "<" + long_text + ">");
}

TEST(ZemText, CutBar)
{
    using M = std::vector<zem::cut_mark>;
    struct row {
        const char *name;
        M marks;
        uint64_t i_size;
        int i_width;
        const char *bar;
    } rows[] = {
        {"no size", {{0, false}}, 0, 10, ""},
        {"only start", {{0, false}}, 1000, 10, "=========="},
        {"one break in the middle", {{0, false}, {400, true}, {600, false}}, 1000, 10,
         "====##===="},
        {"break to the end", {{0, false}, {800, true}}, 1000, 10, "========##"},
        {"unsorted marks", {{0, false}, {600, false}, {400, true}}, 1000, 10, "====##===="},
        {"short break stays visible", {{0, false}, {401, true}, {402, false}}, 1000, 10,
         "====#====="},
        {"break straddling columns", {{0, false}, {450, true}, {550, false}}, 1000, 10,
         "====##===="},
        {"negative offset counts as 0", {{-1, true}, {500, false}}, 1000, 10, "#####====="},
        {"offset past end dropped", {{0, false}, {5000, true}}, 1000, 10, "=========="},
        {"two breaks in a row", {{0, false}, {200, true}, {300, true}, {400, false}}, 1000, 10,
         "==##======"},
        {"size past the signed range", {{0, false}, {(int64_t)1 << 62, true}}, (uint64_t)1 << 63, 4,
         "==##"},
        {"size smaller than width", {{0, false}, {1, true}}, 2, 4, "==##"},
    };
    for (const row &r : rows)
        EXPECT_EQ(zem::cut_bar(r.marks, r.i_size, r.i_width), r.bar) << r.name;
}

TEST(ZemSettings, StoreReplacesAndKeepsOtherLines)
{
    ztest::temp_dir tmp;
    std::string path = tmp.path + "/a/b/zemrc";
    std::string why;
    ASSERT_TRUE(zem::settings_store(path, "myth-caching", "900", &why)) << why;
    ASSERT_TRUE(zem::settings_store(path, "mythbackend-url", "myth://h/", &why)) << why;
    ASSERT_TRUE(zem::settings_store(path, "myth-caching", "1200", &why)) << why;
    EXPECT_EQ(ztest::read_file(path), "myth-caching=1200\nmythbackend-url=myth://h/\n");

    ztest::write_file(path, "# mine\n\n x = 1 \nmyth-caching=1\nmyth-caching=2\nbroken line\n");
    ASSERT_TRUE(zem::settings_store(path, "myth-caching", "3", &why)) << why;
    EXPECT_EQ(ztest::read_file(path), "# mine\n\n x = 1 \nmyth-caching=3\nbroken line\n");

    std::vector<std::pair<std::string, std::string>> kv;
    ASSERT_TRUE(zem::settings_read(path, &kv, &why)) << why;
    ASSERT_EQ(kv.size(), 2u);
    EXPECT_EQ(kv[0], std::make_pair(std::string("x"), std::string("1")));
    EXPECT_EQ(kv[1], std::make_pair(std::string("myth-caching"), std::string("3")));

    kv.clear();
    EXPECT_TRUE(zem::settings_read(tmp.path + "/missing", &kv, &why)) << "a missing file is empty";
    EXPECT_TRUE(kv.empty());
}

TEST(ZemSettings, PathFromEnvironment)
{
    struct row {
        const char *name, *xdg, *home, *path;
    } rows[] = {
        {"xdg wins", "/x", "/h", "/x/zem/zemrc"},
        {"relative xdg ignored", "rel", "/h", "/h/.config/zem/zemrc"},
        {"empty xdg", "", "/h", "/h/.config/zem/zemrc"},
        {"nothing", nullptr, nullptr, ""},
    };
    const char *psz_xdg = getenv("XDG_CONFIG_HOME");
    const char *psz_home = getenv("HOME");
    std::string old_xdg = psz_xdg ? psz_xdg : "", old_home = psz_home ? psz_home : "";
    for (const row &r : rows) {
        if (r.xdg)
            setenv("XDG_CONFIG_HOME", r.xdg, 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        if (r.home)
            setenv("HOME", r.home, 1);
        else
            unsetenv("HOME");
        EXPECT_EQ(zem::settings_path(), r.path) << r.name;
    }
    if (psz_xdg)
        setenv("XDG_CONFIG_HOME", old_xdg.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    if (psz_home)
        setenv("HOME", old_home.c_str(), 1);
    else
        unsetenv("HOME");
}

} // namespace
