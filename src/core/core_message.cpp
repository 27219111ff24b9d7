/*
 * core_message.cpp: the messages of modules and of the host core.
 *
 * A message goes to each sink that takes its level: stderr by the verbosity,
 * the log file (every level), and the in-memory capture of the tests. A
 * message no sink takes is never formatted, so hidden debug lines cost no
 * formatting on a stream's path. Nothing here blocks on anything but the
 * message lock and the writes to the sinks.
 */
#include "core_internal.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

namespace {

std::mutex g_msg_lock;
int g_verbosity = 0;
FILE *g_log_file = nullptr;
bool g_capture = false;
std::vector<zh_message> g_captured;
bool g_hold = false;
zh_held_lines g_held{{}, 0};

const char *level_name(int i_level)
{
    switch (i_level) {
    case ZEM_MSG_INFO:
        return "info";
    case ZEM_MSG_ERR:
        return "error";
    case ZEM_MSG_WARN:
        return "warning";
    default:
        return "debug";
    }
}

bool level_shown(int i_level, int i_verbosity)
{
    switch (i_level) {
    case ZEM_MSG_ERR:
    case ZEM_MSG_WARN:
        return true;
    case ZEM_MSG_INFO:
        return i_verbosity >= 1;
    default:
        return i_verbosity >= 2;
    }
}

/* True when some sink takes a message of that level: the terminal by the
 * verbosity, the log file, or the capture. */
bool message_wanted(int i_level)
{
    std::lock_guard<std::mutex> guard(g_msg_lock);
    return level_shown(i_level, g_verbosity) || g_log_file != nullptr || g_capture;
}

void emit(int i_level, const char *psz_module, const std::string &text)
{
    if (psz_module == nullptr)
        psz_module = "core";
    std::lock_guard<std::mutex> guard(g_msg_lock);
    bool b_shown = level_shown(i_level, g_verbosity);
    if (b_shown || g_log_file != nullptr) {
        /* A module's text may carry what a backend sent; the module name is
         * the plug-in's own but is filtered the same way. */
        std::string line = zh_visible_text(std::string(psz_module) + " " + level_name(i_level) +
                                           ": " + text);
        if (b_shown && !g_hold) {
            fprintf(stderr, "%s\n", line.c_str());
        } else if (b_shown && g_held.lines.size() >= ZH_HELD_MAX) {
            g_held.i_dropped++;
        } else if (b_shown) {
            try {
                g_held.lines.push_back(line);
            } catch (...) {
                g_held.i_dropped++;
            }
        }
        if (g_log_file != nullptr) {
            fprintf(g_log_file, "%s\n", line.c_str());
            fflush(g_log_file);
        }
    }
    if (g_capture) {
        try {
            g_captured.push_back(zh_message{psz_module, i_level, text});
        } catch (...) {
        }
    }
}

/* Formats and emits one message when a sink takes it; a message whose text
 * cannot be formatted (lack of memory) is dropped. */
void log_v(int i_level, const char *psz_module, const char *psz_format, va_list args)
{
    if (psz_format == nullptr || !message_wanted(i_level))
        return;
    std::string text;
    if (zc_format(&text, psz_format, args))
        emit(i_level, psz_module, text);
}

} // namespace

bool zc_format(std::string *p_out, const char *psz_fmt, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    char sz_small[256];
    int i_len = vsnprintf(sz_small, sizeof(sz_small), psz_fmt, copy);
    va_end(copy);
    if (i_len < 0)
        return false;
    try {
        if ((size_t)i_len < sizeof(sz_small)) {
            p_out->assign(sz_small, (size_t)i_len);
            return true;
        }
        p_out->resize((size_t)i_len);
        va_copy(copy, args);
        vsnprintf(&(*p_out)[0], (size_t)i_len + 1, psz_fmt, copy);
        va_end(copy);
    } catch (...) {
        return false;
    }
    return true;
}

void(msg_Generic)(zem_object_t *p_this, int i_level, const char *psz_module,
                  const char *psz_format, ...)
{
    (void)p_this;
    va_list args;
    va_start(args, psz_format);
    log_v(i_level, psz_module, psz_format, args);
    va_end(args);
}

void zc_log(zem_object_t *p_obj, int i_level, const char *psz_fmt, ...)
{
    (void)p_obj;
    va_list args;
    va_start(args, psz_fmt);
    log_v(i_level, "core", psz_fmt, args);
    va_end(args);
}

void zh_messages_capture(bool b_on)
{
    std::lock_guard<std::mutex> guard(g_msg_lock);
    g_capture = b_on;
}

std::vector<zh_message> zh_messages(void)
{
    std::lock_guard<std::mutex> guard(g_msg_lock);
    return g_captured;
}

void zh_messages_clear(void)
{
    std::lock_guard<std::mutex> guard(g_msg_lock);
    g_captured.clear();
}

void zh_messages_hold(bool b_on)
{
    std::lock_guard<std::mutex> guard(g_msg_lock);
    g_hold = b_on;
}

zh_held_lines zh_messages_take_held(void)
{
    std::lock_guard<std::mutex> guard(g_msg_lock);
    zh_held_lines taken{{}, 0};
    std::swap(taken, g_held);
    return taken;
}

void zh_set_verbosity(int i_verbosity)
{
    std::lock_guard<std::mutex> guard(g_msg_lock);
    g_verbosity = i_verbosity;
}

int zh_set_log_file(const char *psz_path)
{
    FILE *p_file = nullptr;
    if (psz_path != nullptr) {
        int fd = zc_fd_above_stdio(open(psz_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (fd < 0)
            return -1;
        p_file = fdopen(fd, "w");
        if (p_file == nullptr) {
            close(fd);
            return -1;
        }
    }
    std::lock_guard<std::mutex> guard(g_msg_lock);
    if (g_log_file != nullptr)
        fclose(g_log_file);
    g_log_file = p_file;
    return 0;
}
