/*
 * test_core_memo.cpp: the host's memory of modules' facts: what it keeps
 * and refuses, its bound, and its file (what a run writes, what the next
 * reads, and what it skips of a damaged one).
 */
#include "core_test.h"
#include "zem_memo.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

class MemoTest : public CoreTest {};

std::string get(const char *key)
{
    char buf[ZEM_MEMO_TEXT];
    return zem_memo_Get(key, buf, sizeof(buf)) == 0 ? std::string(buf) : std::string("<none>");
}

std::string temp_path(const char *name)
{
    return std::string(testing::TempDir()) + "/" + name + std::to_string(getpid());
}

TEST_F(MemoTest, KeepsWhatItMayAndForgetsTheOldest)
{
    zem_memo_Set("myth-version:host:6543", "91");
    EXPECT_EQ(get("myth-version:host:6543"), "91");
    zem_memo_Set("myth-version:host:6543", "63");
    EXPECT_EQ(get("myth-version:host:6543"), "63");
    zem_memo_Set("myth-version:host:6543", nullptr);
    EXPECT_EQ(get("myth-version:host:6543"), "<none>");

    /* Texts it does not keep: empty, white space, control bytes, too long. */
    const std::string long_text(ZEM_MEMO_TEXT, 'x');
    for (const char *bad : {"", "two words", "tab\there", "line\n", long_text.c_str()}) {
        zem_memo_Set(bad, "1");
        EXPECT_EQ(get(bad), "<none>") << bad;
        zem_memo_Set("key", bad);
        EXPECT_EQ(get("key"), "<none>") << bad;
    }
    /* A value that does not fit the caller's buffer is none. */
    zem_memo_Set("key", "12345");
    char small[4];
    EXPECT_EQ(zem_memo_Get("key", small, sizeof(small)), -1);

    /* At most ZEM_MEMO_MOST keys: the oldest goes first. */
    zh_memo_clear();
    for (int i = 0; i <= ZEM_MEMO_MOST; i++)
        zem_memo_Set(("k" + std::to_string(i)).c_str(), "v");
    EXPECT_EQ(get("k0"), "<none>");
    EXPECT_EQ(get("k1"), "v");
    EXPECT_EQ(get(("k" + std::to_string(ZEM_MEMO_MOST)).c_str()), "v");
}

TEST_F(MemoTest, TheFileCarriesItToTheNextRun)
{
    std::string path = temp_path("memo");
    unlink(path.c_str());
    EXPECT_EQ(zh_memo_load(path.c_str()), -1) << "no file yet: an empty memory";
    EXPECT_EQ(zh_memo_save(path.c_str()), 0) << "nothing changed: nothing written";
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);

    zem_memo_Set("myth-version:a:1", "91");
    zem_memo_Set("myth-version:b:2", "56");
    ASSERT_EQ(zh_memo_save(path.c_str()), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the user's alone";

    zh_memo_clear();
    ASSERT_EQ(zh_memo_load(path.c_str()), 0);
    EXPECT_EQ(get("myth-version:a:1"), "91");
    EXPECT_EQ(get("myth-version:b:2"), "56");

    /* A damaged file: what is not "key value" is skipped, lines too long
     * are skipped whole, the rest is read. */
    {
        std::ofstream f(path, std::ios::trunc);
        f << "good 1\n"
          << "no-value\n"
          << "too many words here\n"
          << std::string(3 * ZEM_MEMO_TEXT, 'y') << " 2\n"
          << "\x01ctl 3\n"
          << "after 4\n"
          << "unterminated 5";
    }
    zh_memo_clear();
    ASSERT_EQ(zh_memo_load(path.c_str()), 0);
    EXPECT_EQ(get("good"), "1");
    EXPECT_EQ(get("after"), "4");
    EXPECT_EQ(get("no-value"), "<none>");
    EXPECT_EQ(get("too"), "<none>");
    EXPECT_EQ(get("unterminated"), "<none>");
    unlink(path.c_str());
}

} // namespace
