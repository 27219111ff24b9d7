/*
 * core_reset.cpp: the one reset of the core's process-wide state for tests.
 *
 * It goes through each unit's own setters, so a knob is reset the way it is
 * set. It touches no object, stream or thread a test still holds: it only
 * resets what the core keeps for the whole process.
 */
#include "core_internal.h"

void zh_reset_for_tests(void)
{
    /* registry and settings */
    zh_registry_clear();
    zh_settings_clear();
    zh_memo_clear();
    zh_refuse_shortcut(nullptr);
    /* faults */
    zh_fault_plugin_set_at(0);
    zh_fault_alloc_at(0);
    zh_fault_net_at(0);
    zh_fault_http_at(0);
    /* clock and network */
    zh_clock_real();
    zh_resolver_filter(nullptr);
    zh_resolver_replace(nullptr);
    zh_connect_filter(nullptr);
    zc_network_defaults();
    zh_net_events_take();
    /* messages */
    zh_messages_capture(false);
    zh_messages_clear();
    zh_messages_hold(false);
    zh_messages_take_held();
    zh_set_verbosity(0);
    zh_set_log_file(nullptr);
}
