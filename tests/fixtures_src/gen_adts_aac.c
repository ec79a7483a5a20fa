/*
 * Writes a short ADTS AAC-LC stream made by libvo-aacenc from a synthetic
 * two-tone signal, and prints the number of ADTS frames.
 *   gen_adts_aac OUT.aac [seconds] [rate] [channels] [bitrate]
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vo-aacenc/cmnMemory.h>
#include <vo-aacenc/voAAC.h>

/* Returns 2 without an output name, 1 on an encoder or file error, and 0 once the count is
   printed. */
int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s OUT.aac [seconds] [rate] [channels] [bitrate]\n", argv[0]);
        return 2;
    }
    double seconds = argc > 2 ? atof(argv[2]) : 2.0;
    int rate = argc > 3 ? atoi(argv[3]) : 44100;
    int ch = argc > 4 ? atoi(argv[4]) : 2;
    int bitrate = argc > 5 ? atoi(argv[5]) : 64000;

    VO_AUDIO_CODECAPI api;
    VO_MEM_OPERATOR mem = {cmnMemAlloc, cmnMemFree, cmnMemSet, cmnMemCopy,
                           cmnMemCheck, cmnMemCompare, cmnMemMove};
    VO_CODEC_INIT_USERDATA ud;
    memset(&ud, 0, sizeof(ud));
    /* Tells the encoder that memData points to a table of memory functions supplied by the caller. */
    ud.memflag = VO_IMF_USERMEMOPERATOR;
    ud.memData = &mem;
    VO_HANDLE h;
    if (voGetAACEncAPI(&api) != VO_ERR_NONE || api.Init(&h, VO_AUDIO_CodingAAC, &ud) != VO_ERR_NONE)
        return 1;
    /* The final 1 asks for ADTS headers, so the output can go into the file as it comes. */
    AACENC_PARAM par = {rate, bitrate, (short)ch, 1};
    if (api.SetParam(h, VO_PID_AAC_ENCPARAM, &par) != VO_ERR_NONE)
        return 1;

    FILE *f = fopen(argv[1], "wb");
    if (!f)
        return 1;
    /* A frame takes 1024 samples per channel. The fraction is dropped, so the defaults give 88200
       / 1024 = 86 input frames. */
    int nframes = (int)(seconds * rate / 1024);
    int16_t pcm[1024 * 8];
    uint8_t outbuf[8192];
    int written = 0;
    /* Counts samples across frames, which keeps the sines continuous at frame boundaries. */
    long t = 0;
    for (int i = 0; i < nframes; i++) {
        /* Channel c gets 440 + 110 * c Hz plus a common 1250 Hz tone. The amplitudes add up to at
           most 11000, well within int16_t. */
        for (int s = 0; s < 1024; s++, t++)
            for (int c = 0; c < ch; c++)
                pcm[s * ch + c] = (int16_t)(8000 * sin(2 * M_PI * (440.0 + 110 * c) * t / rate) +
                                            3000 * sin(2 * M_PI * 1250.0 * t / rate));
        /* The length is in bytes: 4096 for stereo. */
        VO_CODECBUFFER in = {(VO_PBYTE)pcm, (VO_U32)(1024 * ch * 2), 0};
        if (api.SetInputData(h, &in) != VO_ERR_NONE)
            return 1;
        /* One input may yield no output or several, so drain until the encoder reports that it
           needs more input. */
        for (;;) {
            VO_CODECBUFFER out = {outbuf, sizeof(outbuf), 0};
            VO_AUDIO_OUTPUTINFO info;
            memset(&info, 0, sizeof(info));
            VO_U32 r = api.GetOutputData(h, &out, &info);
            if (r == VO_ERR_INPUT_BUFFER_SMALL)
                break;
            if (r != VO_ERR_NONE)
                return 1;
            if (out.Length) {
                if (fwrite(outbuf, 1, out.Length, f) != out.Length)
                    return 1;
                written++;
            }
        }
    }
    api.Uninit(h);
    if (fclose(f) != 0)
        return 1;
    printf("%d\n", written);
    return 0;
}
