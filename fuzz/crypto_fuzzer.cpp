// The "crypto" protocol over an in-memory inner protocol (the host slot
// "zelio"). Input: one control byte, a 16-byte key, a 16-byte IV, then the
// ciphertext. The ciphertext is read whole in chunks the control byte picks,
// then again after seeks to positions taken from it; every byte read after a
// seek must equal the byte at that position of the whole read, and nothing
// may come out of a stream that failed before it. Finally the input bytes are
// encrypted through the protocol and must decrypt back to themselves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "libmxformat/mxio.h"
#include "libmxformat/url.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"

namespace {

struct Memory {
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    int max_chunk = 1;
    std::vector<uint8_t> written;
};
Memory g_mem;

int mem_open(URLContext *, const char *, int) { g_mem.pos = 0; return 0; }

int mem_read(URLContext *, unsigned char *buf, int size)
{
    size_t n = std::min({size_t(size), size_t(g_mem.max_chunk), g_mem.size - g_mem.pos});
    if (!n)
        return MXERROR_EOF;
    memcpy(buf, g_mem.data + g_mem.pos, n);
    g_mem.pos += n;
    return int(n);
}

int mem_write(URLContext *, const unsigned char *buf, int size)
{
    g_mem.written.insert(g_mem.written.end(), buf, buf + size);
    return size;
}

int64_t mem_seek(URLContext *, int64_t pos, int whence)
{
    if (whence == MXSEEK_SIZE)
        return int64_t(g_mem.size);
    if (whence != SEEK_SET || pos < 0 || size_t(pos) > g_mem.size)
        return MXERROR(EINVAL);
    g_mem.pos = size_t(pos);
    return pos;
}

MXDictionary *secrets(const uint8_t *key, const uint8_t *iv)
{
    static const char digits[] = "0123456789abcdef";
    char k[33], v[33];
    for (int i = 0; i < 16; i++) {
        k[2 * i] = digits[key[i] >> 4];
        k[2 * i + 1] = digits[key[i] & 15];
        v[2 * i] = digits[iv[i] >> 4];
        v[2 * i + 1] = digits[iv[i] & 15];
    }
    k[32] = v[32] = 0;
    MXDictionary *d = nullptr;
    mx_dict_set(&d, "key", k, 0);
    mx_dict_set(&d, "iv", v, 0);
    return d;
}

URLContext *open_crypto(const uint8_t *key, const uint8_t *iv, int flags)
{
    MXDictionary *opts = secrets(key, iv);
    URLContext *h = nullptr;
    qxurl_open(&h, "crypto+zelio:mem", flags, nullptr, &opts);
    mx_dict_free(&opts);
    return h;
}

// Reads to the end; returns the final code (0 at a clean end).
int read_all(URLContext *h, int chunk, std::vector<uint8_t> *out)
{
    std::vector<uint8_t> buf(static_cast<size_t>(chunk));
    for (;;) {
        int n = qxurl_read(h, buf.data(), chunk);
        if (n <= 0)
            return n;
        if (n > chunk)
            abort();
        out->insert(out->end(), buf.begin(), buf.begin() + n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool registered = [] {
        static URLProtocol p{};
        p.name = "zelio";
        p.url_open = mem_open;
        p.url_read = mem_read;
        p.url_write = mem_write;
        p.url_seek = mem_seek;
        return zelav_register_zelio_protocol(&p, int(sizeof(p))) == 0;
    }();
    if (!registered)
        abort();
    if (size < 33 || size > 65536)
        return 0;
    const uint8_t ctl = data[0];
    const uint8_t *key = data + 1, *iv = data + 17;
    const uint8_t *cipher = data + 33;
    const size_t cipher_size = size - 33;

    g_mem = Memory{};
    g_mem.data = cipher;
    g_mem.size = cipher_size;
    g_mem.max_chunk = 1 + (ctl & 7) * 700;
    URLContext *h = open_crypto(key, iv, MXIO_FLAG_READ);
    if (!h)
        abort();
    std::vector<uint8_t> plain;
    int end = read_all(h, 1 + (ctl >> 3) * 300, &plain);
    const bool clean = end == 0;
    if (plain.size() > cipher_size || (clean && (cipher_size % 16 || plain.size() + 16 < cipher_size)))
        abort();
    int64_t known = qxurl_seek(h, 0, MXSEEK_SIZE);
    if (clean && known != int64_t(plain.size()))
        abort();
    for (size_t i = 0; i + 2 <= std::min<size_t>(cipher_size, 16); i += 2) {
        int64_t target = int64_t((cipher[i] << 8 | cipher[i + 1]) % (cipher_size + 2));
        int64_t ret = qxurl_seek(h, target, SEEK_SET);
        if (ret >= 0 && ret != target)
            abort();
        uint8_t buf[64];
        int n = qxurl_read(h, buf, sizeof(buf));
        if (n > 0 && (ret < 0 || size_t(target) + size_t(n) > plain.size() ||
                      memcmp(buf, plain.data() + target, size_t(n))))
            abort();
    }
    qxurl_closep(&h);

    // Encrypting the input's bytes and decrypting the result gives them back.
    g_mem = Memory{};
    h = open_crypto(key, iv, MXIO_FLAG_WRITE);
    if (!h)
        abort();
    for (size_t off = 0; off < cipher_size;) {
        size_t n = std::min(cipher_size - off, size_t(1 + (ctl & 31) * 37));
        if (qxurl_write(h, cipher + off, int(n)) != int(n))
            abort();
        off += n;
    }
    if (qxurl_closep(&h) != 0 || g_mem.written.size() != (cipher_size / 16 + 1) * 16)
        abort();
    std::vector<uint8_t> sealed = std::move(g_mem.written);
    g_mem = Memory{};
    g_mem.data = sealed.data();
    g_mem.size = sealed.size();
    g_mem.max_chunk = 4096;
    h = open_crypto(key, iv, MXIO_FLAG_READ);
    std::vector<uint8_t> back;
    if (!h || read_all(h, 4096, &back) != 0 || back.size() != cipher_size ||
        (cipher_size && memcmp(back.data(), cipher, cipher_size)))
        abort();
    qxurl_closep(&h);
    return 0;
}
