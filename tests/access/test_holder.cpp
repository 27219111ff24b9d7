/*
 * test_holder.cpp: a stream opened on a backend (a master) whose recording
 * another backend (a slave) holds: the stream moves to the backend the
 * row names, which the master's settings place, and streams from it; a
 * holder that does not answer fails the open with one error naming it; a
 * holder nobody can place, a row that names no backend, the master's own
 * name and a master that cannot say its name leave the stream on the
 * master. Two scripted backends play master and slave; the name resolver
 * is replaced in every test.
 */
#include "access_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

using namespace access_test;

namespace {

class HolderTest : public AccessTest {
protected:
    void SetUp() override
    {
        AccessTest::SetUp();
        replace_resolver();
    }
    /* The host's start state with the replaced resolver, which knows no
     * name and notes what it is asked. */
    void reset()
    {
        host_reset();
        replace_resolver();
        std::lock_guard<std::mutex> guard(lock);
        resolved.clear();
    }
    void replace_resolver()
    {
        zh_resolver_replace([this](const std::string &host) {
            std::lock_guard<std::mutex> guard(lock);
            resolved.push_back(host);
            return std::vector<std::string>();
        });
    }
    void TearDown() override
    {
        zh_resolver_replace(nullptr);
        AccessTest::TearDown();
    }
    std::mutex lock;
    std::vector<std::string> resolved;
};

/* The recording's row: file.mpg on backend `host`. */
std::string list_on(const std::string &host)
{
    Record other = make_row("other.mpg", "Other", "One");
    Record mine = make_row("myth://" + host + ":6543/file.mpg", "Title", "Sub");
    mine.set(MYTH_FIELD_HOSTNAME, host);
    return list_payload({other, mine});
}

/* The master's command connection up to its list, then `more`. */
std::vector<script::Step> master_script(const std::string &host, std::vector<script::Step> more)
{
    return command_script(list_on(host), std::move(more));
}

script::Step hostname_step(const std::string &self = "master-box")
{
    return script::expect("QUERY_HOSTNAME", script::reply(self));
}

script::Step setting_step(const std::string &host, const std::string &name,
                          const std::string &value)
{
    return script::expect("QUERY_SETTING " + host + " " + name, script::reply(value));
}

/* A loopback port on which nothing listens: bound, never listening, so a
 * connect is refused. */
struct DeadPort {
    int fd = -1;
    int port = 0;
    DeadPort()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t sl = sizeof(sa);
        if (fd >= 0 && bind(fd, (sockaddr *)&sa, sizeof(sa)) == 0 &&
            getsockname(fd, (sockaddr *)&sa, &sl) == 0)
            port = ntohs(sa.sin_port);
    }
    ~DeadPort()
    {
        if (fd >= 0)
            close(fd);
    }
};

/* The master places the slave; the slave's command connection gives the
 * cut list, its data connection the transfer; the master's connection is
 * closed by then. */
TEST_F(HolderTest, StreamsFromTheBackendThatHoldsTheRecording)
{
    script::Backend master, slave;
    ASSERT_TRUE(master.ok());
    ASSERT_TRUE(slave.ok());
    const std::string sport = std::to_string(slave.port());
    master.script(0, master_script("slave-a",
                                   {hostname_step(),
                                    setting_step("slave-a", "BackendServerAddr", "127.0.0.1"),
                                    setting_step("slave-a", "BackendServerPort", sport)}));
    std::vector<script::Step> on_slave = playback_handshake();
    on_slave.push_back(no_breaks());
    slave.script(0, std::move(on_slave));
    slave.script(1, data_script("9", "0", "1234"));

    Stream s(url_of(master, "file.mpg"));
    ASSERT_EQ(s.open(), 0);
    EXPECT_TRUE(master.wait_scripts_done());
    EXPECT_TRUE(slave.wait_scripts_done());
    EXPECT_TRUE(master.errors().empty()) << master.errors().front();
    EXPECT_TRUE(slave.errors().empty()) << slave.errors().front();
    EXPECT_TRUE(master.wait_closed_by_client(0)) << "the master's connection stays open";
    EXPECT_EQ(master.accepted(), 1);
    EXPECT_EQ(slave.accepted(), 2);
    std::vector<std::string> data = slave.transcript(1);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[1], "ANN FileTransfer ZEM_127.0.0.1[]:[]myth://127.0.0.1:" + sport +
                           "/file.mpg[]:[]Default");
    EXPECT_STREQ(s.sys()->url.psz_host, "127.0.0.1");
    EXPECT_EQ(s.sys()->url.i_port, slave.port());
    EXPECT_EQ(std::string(s.sys()->xfer.myth.file_transfer_id), "9");
    EXPECT_EQ(s.access->info.i_size, 1234u);
    EXPECT_EQ(zh_item_view_of(zh_input_item(s.input)).name, "Title: Sub");
    EXPECT_EQ(s.sys()->i_titles, 1) << "the cut list came from the slave";
    EXPECT_EQ(count_message(ZEM_MSG_INFO, "the recording is held by backend slave-a, at 127.0.0.1:" +
                                              sport),
              1);
    EXPECT_TRUE(plugin_messages(ZEM_MSG_ERR).empty());
    EXPECT_TRUE(resolved.empty());
}

/* The same from the master's record of the file: its path name is the bare
 * file name, which gives no port, so where the master's settings give none
 * either the holder is asked for at the port of the URL (here the master's
 * own, which then plays the holder too). */
TEST_F(HolderTest, TheRecordsHolderAtTheURLsPort)
{
    script::Backend master;
    ASSERT_TRUE(master.ok());
    const std::string port = std::to_string(master.port());
    Record mine = make_row("file.mpg", "Title", "Sub", 47);
    mine.set(MYTH_FIELD_HOSTNAME, "slave-a");
    std::vector<script::Step> cmd = playback_handshake();
    cmd.push_back(script::expect("QUERY_RECORDING BASENAME file.mpg",
                                 script::reply(list_payload("OK", {mine}))));
    cmd.push_back(hostname_step());
    cmd.push_back(setting_step("slave-a", "BackendServerAddr", "127.0.0.1"));
    cmd.push_back(setting_step("slave-a", "BackendServerPort", "-1"));
    master.script(0, std::move(cmd));
    std::vector<script::Step> holder = playback_handshake();
    holder.push_back(no_breaks());
    master.script(1, std::move(holder));
    master.script(2, data_script("9", "0", "1234"));

    Stream s(url_of(master, "file.mpg"));
    ASSERT_EQ(s.open(), 0);
    EXPECT_TRUE(master.wait_scripts_done());
    EXPECT_TRUE(master.errors().empty()) << master.errors().front();
    EXPECT_TRUE(master.wait_closed_by_client(0)) << "the first command connection is closed";
    EXPECT_EQ(master.accepted(), 3);
    EXPECT_EQ(s.sys()->url.i_port, master.port());
    EXPECT_STREQ(s.sys()->psz_holder, "slave-a");
    EXPECT_EQ(zh_item_view_of(zh_input_item(s.input)).name, "Title: Sub");
    EXPECT_EQ(count_message(ZEM_MSG_INFO,
                            "the recording is held by backend slave-a, at 127.0.0.1:" + port),
              1);
    EXPECT_TRUE(resolved.empty());
}

/* A holder that does not answer, refusing the connection or silent on the
 * version check: the open fails with one error that names it, after which
 * nothing is left open. */
TEST_F(HolderTest, AHolderThatDoesNotAnswerIsNamed)
{
    for (bool b_silent : {false, true}) {
        SCOPED_TRACE(b_silent ? "silent" : "refused");
        reset();
        zh_network_timeout(500, 500);
        script::Backend master, slave;
        ASSERT_TRUE(master.ok());
        ASSERT_TRUE(slave.ok());
        DeadPort dead;
        ASSERT_GT(dead.port, 0);
        const int port = b_silent ? slave.port() : dead.port;
        master.script(0, master_script("slave-a",
                                       {hostname_step(),
                                        setting_step("slave-a", "BackendServerAddr", "127.0.0.1"),
                                        setting_step("slave-a", "BackendServerPort",
                                                     std::to_string(port))}));
        slave.script(0, {script::expect("MYTH_PROTO_VERSION 56", script::silent())});

        Stream s(url_of(master, "file.mpg"));
        EXPECT_EQ(s.open(), ZEM_EGENERIC);
        Messages errors = plugin_messages(ZEM_MSG_ERR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].second,
                  "backend slave-a at 127.0.0.1:" + std::to_string(port) + " does not answer");
        EXPECT_EQ(count_message(ZEM_MSG_INFO, "stopping stream"), 1);
        EXPECT_TRUE(master.wait_closed_by_client(0));
        if (b_silent) {
            EXPECT_TRUE(slave.wait_all_closed_by_client());
        }
    }
}

/* Where the stream stays on the master: the row names no backend, the
 * master's own name (as configured or as it says it), a backend whose
 * address nobody knows (with a warning that names it), or a master that
 * cannot say its name. */
TEST_F(HolderTest, WhereTheStreamStays)
{
    const struct {
        const char *name;
        std::string row_host;
        std::vector<script::Step> questions;
        bool b_warned;
    } cases[] = {
        {"no backend named", "", {}, false},
        {"a backend name that is none", "box\x1b]0;x", {}, false},
        {"the master's name as configured", "127.0.0.1", {}, false},
        {"the name the master says", "Master-Box", {hostname_step()}, false},
        {"a master that cannot say", "slave-a", {hostname_step("UNKNOWN_COMMAND")}, false},
        {"nobody knows the address",
         "slave-a",
         {hostname_step(), setting_step("slave-a", "BackendServerAddr", "-1"),
          setting_step("slave-a", "BackendServerIP", "slave-a.example"),
          setting_step("slave-a", "BackendServerIP6", "0.0.0.0")},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        script::Backend master;
        ASSERT_TRUE(master.ok());
        std::vector<script::Step> more = c.questions;
        more.push_back(no_breaks());
        master.script(0, master_script(c.row_host, std::move(more)));
        master.script(1, data_script());
        Stream s(url_of(master, "file.mpg"));
        ASSERT_EQ(s.open(), 0);
        EXPECT_TRUE(master.wait_scripts_done());
        EXPECT_TRUE(master.errors().empty()) << master.errors().front();
        EXPECT_EQ(master.accepted(), 2);
        EXPECT_EQ(s.sys()->url.i_port, master.port());
        EXPECT_EQ(count_containing(ZEM_MSG_WARN, "the recording is held by backend slave-a, whose "
                                                 "address is not known"),
                  c.b_warned ? 1 : 0);
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(resolved, c.b_warned ? std::vector<std::string>{"slave-a"}
                                       : std::vector<std::string>{});
    }
}

}  // namespace
