/*
 * Writes a short H.264 Annex B elementary stream made by libx264 from a
 * synthetic moving picture, and prints the number of coded frames.
 *   gen_h264_es OUT.h264 [frames] [width] [height] [bframes]
 * B-pyramid is off: esmerge refuses streams that use it.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <x264.h>

/* Draws frame n as I420. Luma is a gradient that shifts by 5 per frame, with 0x40 toggled in
   alternate 16-pixel columns that swap each frame: at x = 16, y = 0 it is 48 ^ 0x40 = 112 for n =
   0 and 53 for n = 1. Chroma planes are half size each way and stay within 112 to 143. */
static void fill(x264_picture_t *pic, int w, int h, int n)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            pic->img.plane[0][y * pic->img.i_stride[0] + x] =
                (uint8_t)((x * 3 + y * 2 + n * 5) ^ ((x / 16 + n) & 1 ? 0x40 : 0));
    for (int p = 1; p < 3; p++)
        for (int y = 0; y < h / 2; y++)
            for (int x = 0; x < w / 2; x++)
                pic->img.plane[p][y * pic->img.i_stride[p] + x] =
                    (uint8_t)(128 + ((x + y * p + n) % 32) - 16);
}

/* Payloads already carry start codes because b_annexb is set. With n = 0, as when the encoder
   holds a frame back, nothing is written and the call succeeds; a short write gives -1. */
static int write_nals(FILE *f, x264_nal_t *nal, int n)
{
    for (int i = 0; i < n; i++)
        if (fwrite(nal[i].p_payload, 1, (size_t)nal[i].i_payload, f) != (size_t)nal[i].i_payload)
            return -1;
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s OUT.h264 [frames] [width] [height] [bframes]\n", argv[0]);
        return 2;
    }
    int frames = argc > 2 ? atoi(argv[2]) : 50;
    int w = argc > 3 ? atoi(argv[3]) : 160;
    int h = argc > 4 ? atoi(argv[4]) : 96;
    int bframes = argc > 5 ? atoi(argv[5]) : 2;

    x264_param_t p;
    /* Fills the whole structure, so it has to come before the fields below are set. */
    if (x264_param_default_preset(&p, "veryfast", NULL) < 0)
        return 1;
    p.i_width = w;
    p.i_height = h;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = 25;
    p.i_fps_den = 1;
    p.i_keyint_max = 25;
    p.i_keyint_min = 25;
    p.i_bframe = bframes;
    p.i_bframe_pyramid = X264_B_PYRAMID_NONE;
    p.i_bframe_adaptive = X264_B_ADAPT_NONE;
    p.b_annexb = 1;
    /* Repeats SPS and PPS at each keyframe, so a decoder need not have seen the start of the
       stream. */
    p.b_repeat_headers = 1;
    p.b_aud = 1;
    p.i_threads = 1;
    p.b_deterministic = 1;
    p.i_log_level = X264_LOG_ERROR;
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = 30;
    if (x264_param_apply_profile(&p, "main") < 0)
        return 1;

    x264_t *enc = x264_encoder_open(&p);
    if (!enc)
        return 1;
    x264_picture_t pic, out;
    if (x264_picture_alloc(&pic, X264_CSP_I420, w, h) < 0)
        return 1;
    FILE *f = fopen(argv[1], "wb");
    if (!f)
        return 1;

    int coded = 0;
    x264_nal_t *nal;
    int nnal;
    for (int i = 0; i < frames; i++) {
        fill(&pic, w, h, i);
        pic.i_pts = i;
        /* Returns the size of the coded frame, 0 while frames are being buffered, or a negative
           value on error. The NALs belong to the encoder and last only until the next call, so
           they are written at once. */
        int r = x264_encoder_encode(enc, &nal, &nnal, &pic, &out);
        if (r < 0 || write_nals(f, nal, nnal) < 0)
            return 1;
        if (r > 0)
            coded++;
    }
    /* A NULL picture drains the frames still held for lookahead and B-frame reordering; without
       this the stream would lose its tail. */
    while (x264_encoder_delayed_frames(enc)) {
        int r = x264_encoder_encode(enc, &nal, &nnal, NULL, &out);
        if (r < 0 || write_nals(f, nal, nnal) < 0)
            return 1;
        if (r > 0)
            coded++;
    }
    x264_picture_clean(&pic);
    x264_encoder_close(enc);
    if (fclose(f) != 0)
        return 1;
    printf("%d\n", coded);
    return 0;
}
