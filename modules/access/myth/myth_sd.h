/*
 * myth_sd.h: the two discoveries and the probe: the recording library
 * (myth_sd.cpp), a worker that lists the backend's recordings once per
 * opening, and the channel list (myth_channels.cpp), which lists its
 * channels in its open.
 */
#ifndef MYTH_SD_H
#define MYTH_SD_H

#include "myth_cmd.h"

#include "zem_services_discovery.h"
#include "zem_threads.h"

/* State of one opening of the library discovery, the discovery object's
 * p_sys. */
struct services_discovery_sys_t {
    myth_sys_t myth;      /* protocol state of the pass's connection */
    zem_thread_t thread;  /* the worker running SDRun */
};

/* ---- library discovery (myth_sd.cpp) ---- */
int zem_sd_probe_Open(zem_object_t *p_this);
int SDOpen(zem_object_t *p_this);
void SDClose(zem_object_t *p_this);
void *SDRun(void *data);

/* ---- the channel list discovery (myth_channels.cpp) ---- */
int ChannelsOpen(zem_object_t *p_this);
void ChannelsClose(zem_object_t *p_this);

#endif
