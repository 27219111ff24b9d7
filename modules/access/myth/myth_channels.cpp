/*
 * myth_channels.cpp: the channel list discovery ("MythTV Channels").
 *
 * Its open lists, once and before it returns, the channels of the backend
 * named by the setting mythbackend-url from its Services API
 * (Channel/GetChannelInfoList): one playlist item per channel whose URI
 * watches it live, mythlivetv://<backend host>:<port>/<channel number>,
 * named "<number> <name>", with the number as TrackNumber, the name as
 * Title, the call sign as Publisher and the channel id as TrackID. It
 * keeps no state and starts no thread; a backend that cannot be asked is
 * said in one error and fails the open. It never formats a command: the
 * exchanges are the command layer's.
 */
#include "myth_sd.h"
#include "myth_services.h"

/* Bytes of a channel number kept in a URI unescaped: RFC 3986's unreserved
 * characters; every other byte is percent-encoded. */
static const char k_unreserved[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

/* The URI that watches channel number psz_channum of the backend
 * psz_host:i_port (from malloc), or null on lack of memory. */
static char *ChannelUri(const char *psz_host, int i_port, const char *psz_channum)
{
    size_t i_len = strlen(psz_channum);
    char *psz_num = (char *)malloc(3 * i_len + 1);
    if (psz_num == NULL)
        return NULL;
    char *p = psz_num;
    for (size_t i = 0; i < i_len; i++) {
        unsigned char c = (unsigned char)psz_channum[i];
        if (c != '\0' && strchr(k_unreserved, c) != NULL)
            *p++ = (char)c;
        else
            p += sprintf(p, "%%%02X", c);
    }
    *p = '\0';
    bool b_v6 = strchr(psz_host, ':') != NULL;
    char *psz_uri = NULL;
    if (asprintf(&psz_uri, b_v6 ? "mythlivetv://[%s]:%d/%s" : "mythlivetv://%s:%d/%s", psz_host,
                 i_port, psz_num) < 0)
        psz_uri = NULL;
    free(psz_num);
    return psz_uri;
}

/* Adds one item for the channel; lack of memory skips it. */
static void AddChannel(services_discovery_t *p_sd, const zem_url_t *p_url,
                       const myth_channel_t *p_channel)
{
    char *psz_uri = ChannelUri(p_url->psz_host, p_url->i_port, p_channel->psz_channum);
    char *psz_name = NULL;
    if (psz_uri == NULL ||
        asprintf(&psz_name, "%s %s", p_channel->psz_channum, p_channel->psz_name) < 0)
        psz_name = NULL;
    input_item_t *p_item =
        psz_name == NULL ? NULL
                         : input_item_NewWithType(p_sd, psz_uri, psz_name, 0, NULL, 0, -1,
                                                  ITEM_TYPE_NET);
    if (p_item != NULL) {
        input_item_SetMeta(p_item, zem_meta_TrackNumber, p_channel->psz_channum);
        input_item_SetMeta(p_item, zem_meta_Title, p_channel->psz_name);
        input_item_SetMeta(p_item, zem_meta_Publisher, p_channel->psz_callsign);
        input_item_SetMeta(p_item, zem_meta_TrackID, p_channel->psz_chanid);
        services_discovery_AddItem(p_sd, p_item, NULL);
        zem_release(p_item);
    }
    free(psz_name);
    free(psz_uri);
}

/* Lists the channels of the backend at url on the connected playback
 * connection fd that settled p_myth's version. 0, or ZEM_EGENERIC with the
 * reason logged. */
static int ListChannels(services_discovery_t *p_sd, const zem_url_t *p_url, myth_sys_t *p_myth,
                        int fd)
{
    zem_object_t *p_obj = ZEM_OBJECT(p_sd);
    if (!myth_forms_Spoken(p_myth->myth_proto_version)->b_services) {
        msg_Err(p_sd, "the backend (protocol %d) has no Services API, so no channel list",
                p_myth->myth_proto_version);
        return ZEM_EGENERIC;
    }
    myth_services_t svc;
    if (myth_services_Locate(p_obj, fd, p_myth->sz_remote_ip, NULL, &svc) != 0) {
        msg_Err(p_sd, "the backend does not say where its Services API is, so no channel list");
        return ZEM_EGENERIC;
    }
    myth_services_Newer(&svc, p_myth->myth_proto_version);
    myth_channel_t *p_channels = NULL;
    int i_channels = 0, i_status = 0;
    int i_ret = myth_svc_Channels(p_obj, &svc, &p_channels, &i_channels, &i_status);
    if (i_ret == ZEM_ENOMEM)
        return ZEM_EGENERIC;
    if (i_ret != 0) {
        if (i_status == 401)
            msg_Err(p_sd, "the backend's Services API requires a login for the channel list, "
                          "and %s (myth-services-user, myth-services-password)",
                    myth_svc_LoginFailed(&svc) ? "the login failed" : "it refused the login");
        else if (i_status == 0)
            msg_Err(p_sd, "the backend's Services API at %s:%d did not answer the channel list",
                    svc.sz_host, svc.i_port);
        else if (i_status < 200 || i_status > 299)
            msg_Err(p_sd, "the backend's Services API has no channel list (HTTP status %d)",
                    i_status);
        else
            msg_Err(p_sd, "the backend's channel list is not one");
        return ZEM_EGENERIC;
    }
    for (int i = 0; i < i_channels; i++)
        AddChannel(p_sd, p_url, &p_channels[i]);
    myth_channels_Free(p_channels, i_channels);
    return 0;
}

int ChannelsOpen(zem_object_t *p_this)
{
    services_discovery_t *p_sd = (services_discovery_t *)p_this;
    p_sd->p_sys = NULL;
    var_Create(p_sd, "mythbackend-url", ZEM_VAR_STRING | ZEM_VAR_DOINHERIT);
    char *psz_backend = var_GetNonEmptyString(p_sd, "mythbackend-url");
    if (psz_backend == NULL) {
        msg_Err(p_sd, "no backend is set (mythbackend-url)");
        return ZEM_EGENERIC;
    }
    zem_url_t url;
    memset(&url, 0, sizeof(url));
    myth_sys_t myth;
    memset(&myth, 0, sizeof(myth));
    myth.myth_proto_version = MYTH_PROTO_FIRST;
    int i_ret = ZEM_EGENERIC;
    int fd = MYTH_NO_SOCKET;
    if (parseURL(&url, psz_backend) != 0 || url.psz_host == NULL) {
        msg_Err(p_sd, "the backend URL (mythbackend-url) is not one");
        goto out;
    }
    fd = myth_Connect(ZEM_OBJECT(p_sd), &myth, &url, false);
    if (fd == MYTH_NO_SOCKET) {
        msg_Err(p_sd, "the backend %s:%d cannot be reached", url.psz_host, url.i_port);
        goto out;
    }
    i_ret = ListChannels(p_sd, &url, &myth, fd);
out:
    if (fd != MYTH_NO_SOCKET)
        closesocket(fd);
    zem_UrlClean(&url);
    free(psz_backend);
    return i_ret;
}

void ChannelsClose(zem_object_t *p_this)
{
    (void)p_this;
}
