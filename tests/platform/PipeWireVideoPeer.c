/* Helper process for the PipeWire capture tests: a real video stream in the graph.
 *   source <node.name> <media.class> [RRGGBB]   offer frames of one colour (grey by default), a
 *                                               screencast-like node driving its own clock
 *   sink <target node.name>                     consume the frames of that node (the session
 *                                               manager links it)
 * Prints "READY" once the stream is connected, "NODE <id>" once the graph has given it an id, and
 * "STREAMING" at the first frame. */
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/buffers.h>
#include <spa/utils/result.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Frame geometry: 64 by 48 pixels of 4 bytes, so one frame is 64 * 48 * 4 = 12288 bytes with a
   stride of 256. */
#define WIDTH 64
#define HEIGHT 48
#define BPP 4

/* State shared by all stream callbacks through their userdata pointer. */
struct data {
    struct pw_main_loop* loop;
    struct pw_stream* stream;
    struct spa_hook listener;
    /* Created only for a source; a sink leaves it null. */
    struct spa_source* timer;
    int source;
    /* Set once STREAMING has been printed, so it is printed at most once. */
    int announced;
    /* Set once NODE has been printed, so it is printed at most once. */
    int nodeAnnounced;
    /* One pixel as it lies in memory: red, green, blue, padding. */
    unsigned char colour[4];
};

/* Runs once per graph cycle: a source fills the dequeued buffer, a sink only hands its buffer
   back. */
static void on_process(void* userdata) {
    struct data* d = userdata;
    struct pw_buffer* b = pw_stream_dequeue_buffer(d->stream);
    /* No free buffer this cycle; nothing is filled or announced. */
    if (!b) return;
    struct spa_buffer* buf = b->buffer;
    /* The data pointer is only set for a mapped buffer, which PW_STREAM_FLAG_MAP_BUFFERS asks for. */
    if (d->source && buf->datas[0].data) {
        unsigned char* p = buf->datas[0].data;
        /* Copies the four colour bytes into each of the 64 * 48 = 3072 pixels. */
        for (int i = 0; i < WIDTH * HEIGHT; ++i) memcpy(p + i * BPP, d->colour, BPP);
        buf->datas[0].chunk->offset = 0;
        buf->datas[0].chunk->size = WIDTH * HEIGHT * BPP;
        buf->datas[0].chunk->stride = WIDTH * BPP;
    }
    /* Both roles queue the buffer back; for a sink this is how the frame is consumed. */
    pw_stream_queue_buffer(d->stream, b);
    if (!d->announced) {
        d->announced = 1;
        printf("STREAMING\n");
        fflush(stdout);
    }
}

/* Once a format is fixed, asks for 2 to 8 buffers (4 preferred), each one block holding one whole
   frame in plain memory. */
static void on_param_changed(void* userdata, uint32_t id, const struct spa_pod* param) {
    struct data* d = userdata;
    /* A null param clears the format; only a set format needs buffer parameters. */
    if (param == NULL || id != SPA_PARAM_Format) return;
    uint8_t buffer[1024];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const struct spa_pod* params[1];
    params[0] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
        SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(WIDTH * HEIGHT * BPP),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(WIDTH * BPP),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemPtr));
    pw_stream_update_params(d->stream, params, 1);
}

static void on_state_changed(void* userdata, enum pw_stream_state old, enum pw_stream_state state, const char* error) {
    struct data* d = userdata;
    /* The graph assigns the node id some time after connecting, so it is checked on every state
       change until it is known. */
    if (!d->nodeAnnounced && pw_stream_get_node_id(d->stream) != SPA_ID_INVALID) {
        d->nodeAnnounced = 1;
        printf("NODE %u\n", pw_stream_get_node_id(d->stream));
        fflush(stdout);
    }
    /* An error ends the main loop; main then tears the stream down and returns 0. */
    if (state == PW_STREAM_STATE_ERROR) {
        fprintf(stderr, "stream error: %s\n", error ? error : "");
        pw_main_loop_quit(d->loop);
    }
    /* Each state change re-arms the source's timer at 40 ms, 25 ticks a second to match the 25/1
       frame rate offered. */
    if (d->source && d->timer) {
        struct timespec interval = {0, 40 * 1000 * 1000};
        pw_loop_update_timer(pw_main_loop_get_loop(d->loop), d->timer, &interval, &interval, false);
    }
}

/* As the driver, the source has no other clock to wake it; each tick asks the stream for one
   process cycle. */
static void on_timeout(void* userdata, uint64_t expirations) {
    struct data* d = userdata;
    pw_stream_trigger_process(d->stream);
}

static const struct pw_stream_events events = {
    PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state_changed,
    .param_changed = on_param_changed,
    .process = on_process,
};

int main(int argc, char** argv) {
    /* Fewer than two arguments: exits with 64 without printing anything. */
    if (argc < 3) return 64;
    struct data d = {0};
    pw_init(&argc, &argv);
    d.loop = pw_main_loop_new(NULL);
    /* Any first argument other than "source" makes a sink. */
    d.source = strcmp(argv[1], "source") == 0;
    /* RGBx in memory: red, green, blue, padding. */
    unsigned int rgb = argc > 4 ? (unsigned int)strtoul(argv[4], NULL, 16) : 0x808080;
    /* For example "FF8000" yields the bytes ff, 80, 00 and then ff for the padding. */
    d.colour[0] = (rgb >> 16) & 0xff;
    d.colour[1] = (rgb >> 8) & 0xff;
    d.colour[2] = rgb & 0xff;
    d.colour[3] = 0xff;
    struct pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", NULL);
    if (d.source) {
        pw_properties_set(props, PW_KEY_NODE_NAME, argv[2]);
        /* Without a third argument the node is a plain Video/Source. */
        pw_properties_set(props, PW_KEY_MEDIA_CLASS, argc > 3 ? argv[3] : "Video/Source");
        pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Source");
    } else {
        /* A sink names the node it wants by its node.name rather than by id. */
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, argv[2]);
        pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Capture");
        pw_properties_set(props, PW_KEY_MEDIA_ROLE, "Screen");
    }
    /* The first argument, "source" or "sink", also becomes the stream's name. */
    d.stream = pw_stream_new_simple(pw_main_loop_get_loop(d.loop), argv[1], props, &events, &d);
    /* The timer exists from the start but stays unarmed until the first state change arms it. */
    if (d.source) d.timer = pw_loop_add_timer(pw_main_loop_get_loop(d.loop), on_timeout, &d);

    uint8_t buffer[1024];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const struct spa_pod* params[1];
    /* The only format offered: raw RGBx, 64 by 48, at 25 frames a second, so both ends must agree
       on exactly this. */
    params[0] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
        SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_RGBx),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&SPA_RECTANGLE(WIDTH, HEIGHT)),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&SPA_FRACTION(25, 1)));
    /* A screencast offers itself and waits to be consumed; only the consumer asks to be linked. */
    enum pw_stream_flags flags = PW_STREAM_FLAG_MAP_BUFFERS;
    /* As driver the source paces its own graph; the sink alone asks to be linked automatically. */
    flags |= d.source ? PW_STREAM_FLAG_DRIVER : PW_STREAM_FLAG_AUTOCONNECT;
    int res = pw_stream_connect(d.stream, d.source ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY, flags,
                                params, 1);
    /* A failed connect is reported on standard error and the process exits with 1 before printing
       READY. */
    if (res < 0) {
        fprintf(stderr, "connect failed: %s\n", spa_strerror(res));
        return 1;
    }
    /* Printed right after the connect call, before the node has an id or any link exists. */
    printf("READY\n");
    fflush(stdout);
    /* Runs until a stream error ends the loop or the process is killed. */
    pw_main_loop_run(d.loop);
    pw_stream_destroy(d.stream);
    pw_main_loop_destroy(d.loop);
    pw_deinit();
    return 0;
}
