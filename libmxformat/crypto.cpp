// The "crypto" protocol: AES-128-CBC with PKCS#7 padding over a nested URL
// ("crypto+http://..." or "crypto:..."), decrypting when reading and
// encrypting when writing.
//
// Reading holds the last ciphertext block back until the inner stream has
// ended, because only that block carries the padding. A stream that ends
// with a partial block or with malformed padding is an error: the plaintext
// before the broken block is delivered, then every read fails with
// MXERROR_INVALIDDATA until a seek. Key and IV bytes are never logged.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/aes.h"
#include "libmxutil/error.h"
#include "libmxutil/identity.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/opt.h"

namespace {

// Runs a CBC cipher between the caller and a nested URLContext. crypto_open2 settles keys and IVs,
// opens the inner URL and sets up one cipher per direction. crypto_read fills inbuffer, decrypts
// whole blocks into outbuffer and hands out plaintext from there; crypto_write gathers input into
// whole blocks and passes on the ciphertext. A seek restarts the read chain from the ciphertext
// block before the target. crypto_close has to run after the last write, because it emits the
// padded final block.
constexpr int kBlock = 16;
// 257 blocks are 4112 bytes: with one block held back, a full buffer decrypts to 4096 bytes.
constexpr int kBufSize = kBlock * 257;
// Once this much of inbuffer is decrypted, the rest moves to its start.
constexpr int kCompactAt = kBufSize / 2;

struct CryptoContext {
    const MXClass *mx_class;
    URLContext *hd;
    uint8_t inbuffer[kBufSize];
    uint8_t outbuffer[kBufSize];
    // Points into outbuffer and moves forward as plaintext is handed out.
    uint8_t *outptr;
    int indata;      // ciphertext bytes in inbuffer
    int indata_used; // of which already decrypted
    int outdata;     // plaintext bytes at outptr not yet returned
    int64_t position; // plaintext position of the next byte returned
    int flags;
    // Set once the inner stream has reported its end; a seek clears it.
    int eof;
    // The option table names just the pointers, while the code also reads the lengths, so keep
    // each length right behind its pointer.
    uint8_t *key;
    int keylen;
    uint8_t *iv;
    int ivlen;
    uint8_t *decrypt_key;
    int decrypt_keylen;
    uint8_t *decrypt_iv;
    int decrypt_ivlen;
    uint8_t *encrypt_key;
    int encrypt_keylen;
    uint8_t *encrypt_iv;
    int encrypt_ivlen;
    struct MXAES *aes_decrypt;
    struct MXAES *aes_encrypt;
    // Ciphertext scratch space for crypto_write, which grows on demand and is kept between calls.
    uint8_t *write_buf;
    unsigned int write_buf_size;
    // Plaintext that does not yet fill a block. Between writes pad_len stays in 0 to 15, so there
    // is always room for at least one padding byte at close.
    uint8_t pad[kBlock];
    int pad_len;

    // The running CBC chains; the option fields keep the values given.
    uint8_t read_iv[kBlock];
    uint8_t write_iv[kBlock];
    int64_t inner_pos;  // ciphertext offset of the inner stream
    int64_t plain_size; // -1 until known
    int final_done;     // the padded last block has been decrypted
    int error;          // sticky failure of a broken stream, cleared by a seek
};

constexpr int kE = MX_OPT_FLAG_ENCODING;
constexpr int kD = MX_OPT_FLAG_DECODING;

// The generic key and iv serve both directions; the specific entries take precedence in their own
// direction, as resolve_secret decides.
const MXOption kCryptoOptions[] = {
    {"key", "AES encryption/decryption key", offsetof(CryptoContext, key), MX_OPT_TYPE_BINARY,
     {.str = nullptr}, 0, 0, kD | kE, nullptr},
    {"iv", "AES encryption/decryption initialization vector", offsetof(CryptoContext, iv),
     MX_OPT_TYPE_BINARY, {.str = nullptr}, 0, 0, kD | kE, nullptr},
    {"decryption_key", "AES decryption key", offsetof(CryptoContext, decrypt_key),
     MX_OPT_TYPE_BINARY, {.str = nullptr}, 0, 0, kD, nullptr},
    {"decryption_iv", "AES decryption initialization vector", offsetof(CryptoContext, decrypt_iv),
     MX_OPT_TYPE_BINARY, {.str = nullptr}, 0, 0, kD, nullptr},
    {"encryption_key", "AES encryption key", offsetof(CryptoContext, encrypt_key),
     MX_OPT_TYPE_BINARY, {.str = nullptr}, 0, 0, kE, nullptr},
    {"encryption_iv", "AES encryption initialization vector", offsetof(CryptoContext, encrypt_iv),
     MX_OPT_TYPE_BINARY, {.str = nullptr}, 0, 0, kE, nullptr},
    {},
};

const MXClass kCryptoClass = {
    "crypto", mx_default_item_name, kCryptoOptions, MXUTIL_VERSION_INT, 0, 0, nullptr, nullptr,
    MX_CLASS_CATEGORY_NA, nullptr, nullptr,
};

CryptoContext *ctx_of(URLContext *h) { return static_cast<CryptoContext *>(h->priv_data); }

// Takes the specific option when set, else a copy of the generic one.
int resolve_secret(URLContext *h, uint8_t **specific, int *specific_len, const uint8_t *generic,
                   int generic_len, const char *desc)
{
    // A specific value of the wrong length is an error and does not fall back to the generic one.
    if (*specific_len) {
        if (*specific_len != kBlock) {
            mx_log(h, MX_LOG_ERROR, "invalid %s size (%d bytes, block size is %d)\n", desc,
                   *specific_len, kBlock);
            return MXERROR(EINVAL);
        }
        return 0;
    }
    if (!generic_len) {
        mx_log(h, MX_LOG_ERROR, "%s not set\n", desc);
        return MXERROR(EINVAL);
    }
    if (generic_len != kBlock) {
        mx_log(h, MX_LOG_ERROR, "invalid %s size (%d bytes, block size is %d)\n", desc,
               generic_len, kBlock);
        return MXERROR(EINVAL);
    }
    // A copy keeps the two option fields from owning the same allocation.
    auto *copy = static_cast<uint8_t *>(mx_memdup(generic, kBlock));
    if (!copy)
        return MXERROR(ENOMEM);
    mx_free(*specific);
    *specific = copy;
    *specific_len = kBlock;
    return 0;
}

// Used both by close and by an open that fails after the inner URL was opened. The key and IV
// options are left alone.
void release(CryptoContext *c)
{
    qxurl_closep(&c->hd);
    mx_freep(&c->aes_decrypt);
    mx_freep(&c->aes_encrypt);
    mx_freep(&c->write_buf);
    // mx_fast_malloc works on the pointer and size as a pair, so the size must not outlive the
    // buffer.
    c->write_buf_size = 0;
}

int crypto_open2(URLContext *h, const char *uri, int flags, MXDictionary **options)
{
    CryptoContext *c = ctx_of(h);
    c->flags = flags;
    // 0 cannot mean unknown, because a stream holding nothing but padding has a plaintext size of
    // 0.
    c->plain_size = -1;
    const char *nested;
    if (!mx_strstart(uri, "crypto+", &nested) && !mx_strstart(uri, "crypto:", &nested)) {
        mx_log(h, MX_LOG_ERROR, "Unsupported url %s\n", uri);
        return MXERROR(EINVAL);
    }
    int ret;
    // Secrets are resolved before the inner open, so a missing key fails without touching the
    // resource.
    if (flags & MXIO_FLAG_READ) {
        if ((ret = resolve_secret(h, &c->decrypt_key, &c->decrypt_keylen, c->key, c->keylen,
                                  "decryption key")) < 0 ||
            (ret = resolve_secret(h, &c->decrypt_iv, &c->decrypt_ivlen, c->iv, c->ivlen,
                                  "decryption IV")) < 0)
            return ret;
    }
    if (flags & MXIO_FLAG_WRITE) {
        if ((ret = resolve_secret(h, &c->encrypt_key, &c->encrypt_keylen, c->key, c->keylen,
                                  "encryption key")) < 0 ||
            (ret = resolve_secret(h, &c->encrypt_iv, &c->encrypt_ivlen, c->iv, c->ivlen,
                                  "encryption IV")) < 0)
            return ret;
    }
    ret = qxurl_open_whitelist(&c->hd, nested, flags, &h->interrupt_callback, options,
                               h->protocol_whitelist, h->protocol_blacklist, h);
    if (ret < 0) {
        mx_log(h, MX_LOG_ERROR, "Unable to open resource: %s\n", nested);
        return ret;
    }
    if (flags & MXIO_FLAG_READ) {
        c->aes_decrypt = mx_aes_alloc();
        if (!c->aes_decrypt) {
            release(c);
            return MXERROR(ENOMEM);
        }
        mx_aes_init(c->aes_decrypt, c->decrypt_key, 128, 1);
        // Decryption advances read_iv, while decrypt_iv must stay as given: a seek into the first
        // block and the size check of a one-block stream start from it again.
        memcpy(c->read_iv, c->decrypt_iv, kBlock);
        h->is_streamed = c->hd->is_streamed;
    }
    if (flags & MXIO_FLAG_WRITE) {
        c->aes_encrypt = mx_aes_alloc();
        if (!c->aes_encrypt) {
            release(c);
            return MXERROR(ENOMEM);
        }
        mx_aes_init(c->aes_encrypt, c->encrypt_key, 128, 0);
        memcpy(c->write_iv, c->encrypt_iv, kBlock);
        // crypto_seek refuses any context opened for writing, so this overrides what the inner
        // stream reports.
        h->is_streamed = 1;
    }
    return 0;
}

// PKCS#7: the last byte n (1 to 16) says how many bytes, all equal to n,
// end the block. Returns n, or 0 for malformed padding.
int padding_of(const uint8_t *block)
{
    int n = block[kBlock - 1];
    if (n < 1 || n > kBlock)
        return 0;
    // The last byte is n itself, so only the n - 1 bytes before it are compared: for n = 3,
    // indexes 13 and 14. With n = 16 the whole block is padding.
    for (int i = kBlock - n; i < kBlock - 1; i++)
        if (block[i] != n)
            return 0;
    return n;
}

// Records the failure without dropping plaintext that is ready, since crypto_read looks at outdata
// before it looks at error.
int fail_stream(URLContext *h, const char *what)
{
    CryptoContext *c = ctx_of(h);
    mx_log(h, MX_LOG_ERROR, "Crypto: %s at ciphertext offset %" PRId64 "\n", what,
           c->inner_pos);
    c->error = MXERROR_INVALIDDATA;
    return c->error;
}

int crypto_read(URLContext *h, unsigned char *buf, int size)
{
    CryptoContext *c = ctx_of(h);
    // Each pass either returns or prepares the next state: pending plaintext goes out first, then
    // a recorded error, then the end, and only then is more ciphertext fetched.
    for (;;) {
        if (c->outdata > 0) {
            int n = std::min(size, c->outdata);
            memcpy(buf, c->outptr, size_t(n));
            c->outptr += n;
            c->outdata -= n;
            c->position += n;
            return n;
        }
        if (c->error)
            return c->error;
        if (c->final_done)
            return MXERROR_EOF;
        // Two blocks are needed to make progress before the end: one to decrypt and one to hold
        // back.
        while (!c->eof && c->indata - c->indata_used < 2 * kBlock) {
            // The requested length is never 0, which would look like the end. Compaction keeps
            // indata_used at 2048 or less here and fewer than 32 bytes are unread, so at least
            // 2033 bytes are free.
            int n = qxurl_read(c->hd, c->inbuffer + c->indata, kBufSize - c->indata);
            if (n == 0 || n == MXERROR_EOF) {
                c->eof = 1;
                break;
            }
            // A transport failure or an interrupt is not the end of the
            // stream: taking it as one would strip "padding" from a block
            // in the middle. The bytes gathered so far stay for a retry.
            if (n < 0)
                return n;
            c->indata += n;
            c->inner_pos += n;
        }
        int avail = c->indata - c->indata_used;
        int blocks = avail / kBlock;
        bool broken = false;
        if (c->eof) {
            if (avail % kBlock) {
                fail_stream(h, "the ciphertext ends in a partial block (its length is not a "
                               "multiple of 16 bytes)");
                broken = true;
            } else if (!blocks) {
                // A seek may have taken the last ciphertext block as its IV, for example position
                // 48 in a 48-byte stream. Nothing is left to decrypt then, which is a normal end.
                if (c->inner_pos > 0)
                    return MXERROR_EOF;
                return fail_stream(h, "the encrypted stream is empty (no padded block)");
            }
        }
        // Without the end in sight, or when the end is broken, the last
        // whole block is held back.
        int out_blocks = (c->eof && !broken) ? blocks : std::max(blocks - 1, 0);
        if (out_blocks > 0)
            mx_aes_crypt(c->aes_decrypt, c->outbuffer, c->inbuffer + c->indata_used, out_blocks,
                         c->read_iv, 1);
        c->outptr = c->outbuffer;
        c->outdata = out_blocks * kBlock;
        c->indata_used += out_blocks * kBlock;
        if (c->indata_used >= kCompactAt) {
            memmove(c->inbuffer, c->inbuffer + c->indata_used, size_t(c->indata - c->indata_used));
            c->indata -= c->indata_used;
            c->indata_used = 0;
        }
        // At least one block was decrypted on this path, so the final block lies at the end of
        // outbuffer's data.
        if (c->eof && !broken) {
            int pad = padding_of(c->outbuffer + c->outdata - kBlock);
            if (!pad) {
                // Only the block with the bad padding is withheld; blocks decrypted before it are
                // still delivered.
                c->outdata -= kBlock;
                fail_stream(h, "invalid padding in the last block (wrong key or IV, or damaged "
                               "data)");
            } else {
                // This may leave outdata at 0 when the final block is all padding; the next pass
                // then returns the end through final_done.
                c->outdata -= pad;
                c->final_done = 1;
                // position still refers to outptr, so adding the remaining bytes gives the full
                // length, also after a seek.
                c->plain_size = c->position + c->outdata;
            }
        }
    }
}

// Splits a write so that no piece exceeds the inner instance's packet limit.
int write_inner(URLContext *inner, const uint8_t *p, int64_t len)
{
    // A limit of 0 or less means none, and everything goes out in one piece.
    int64_t piece = inner->max_packet_size > 0 ? inner->max_packet_size : len;
    while (len > 0) {
        int n = int(std::min(piece, len));
        int ret = qxurl_write(inner, p, n);
        if (ret < 0)
            return ret;
        p += n;
        len -= n;
    }
    return 0;
}

int crypto_write(URLContext *h, const unsigned char *buf, int size)
{
    CryptoContext *c = ctx_of(h);
    if (size <= 0)
        return size < 0 ? MXERROR(EINVAL) : 0;
    // The sum is 64-bit because a size near INT_MAX plus the pending bytes would overflow an int.
    int64_t total = int64_t(c->pad_len) + size;
    if (total < kBlock) {
        memcpy(c->pad + c->pad_len, buf, size_t(size));
        c->pad_len += size;
        return size;
    }
    int64_t blocks = total / kBlock;
    // Allocation comes before pad or write_iv change, so running out of memory leaves the chain
    // where it was.
    mx_fast_malloc(&c->write_buf, &c->write_buf_size, size_t(blocks * kBlock));
    if (!c->write_buf)
        return MXERROR(ENOMEM);
    // With 10 pending bytes and a size of 30, head is 6, two blocks go out, 22 input bytes are
    // consumed and 8 remain in pad.
    int head = kBlock - c->pad_len;
    memcpy(c->pad + c->pad_len, buf, size_t(head));
    mx_aes_crypt(c->aes_encrypt, c->write_buf, c->pad, 1, c->write_iv, 0);
    // The other blocks are read straight from the caller's buffer. write_iv carries the chain over
    // from the first block, so the two calls must stay in this order.
    if (blocks > 1)
        mx_aes_crypt(c->aes_encrypt, c->write_buf + kBlock, buf + head, int(blocks - 1),
                     c->write_iv, 0);
    int64_t consumed = head + (blocks - 1) * kBlock;
    c->pad_len = int(size - consumed);
    memcpy(c->pad, buf + consumed, size_t(c->pad_len));
    int ret = write_inner(c->hd, c->write_buf, blocks * kBlock);
    return ret < 0 ? ret : size;
}

// The padding of the last block, read from the inner stream's end; the
// inner stream is put back where reading left it.
int64_t plaintext_size(URLContext *h)
{
    CryptoContext *c = ctx_of(h);
    if (c->plain_size >= 0)
        return c->plain_size;
    int64_t size = qxurl_size(c->hd);
    if (size < 0)
        return size;
    if (size == 0 || size % kBlock) {
        mx_log(h, MX_LOG_ERROR,
               "Crypto: encrypted size %" PRId64 " is not a positive multiple of 16\n", size);
        return MXERROR_INVALIDDATA;
    }
    // Room for the last block and the one before it, which serves as its IV.
    uint8_t tail[2 * kBlock];
    uint8_t iv[kBlock];
    int want = size >= 2 * kBlock ? 2 * kBlock : kBlock;
    int64_t ret = qxurl_seek(c->hd, size - want, SEEK_SET);
    if (ret < 0)
        return ret; // nothing moved: reading goes on undisturbed
    int got = qxurl_read_complete(c->hd, tail, want);
    // The position is restored before got is examined, so a short read does not disturb later
    // reads.
    ret = qxurl_seek(c->hd, c->inner_pos, SEEK_SET);
    if (ret < 0) {
        mx_log(h, MX_LOG_ERROR, "Crypto: nested protocol no support for seek or seek failed\n");
        // The inner position no longer matches inner_pos, so reads must fail until a seek
        // succeeds.
        c->error = int(ret);
        return ret;
    }
    if (got != want) {
        mx_log(h, MX_LOG_ERROR, "Crypto: could not read the last block to find the size\n");
        return got < 0 ? got : MXERROR_INVALIDDATA;
    }
    // A stream of a single block has no predecessor and uses the configured IV. The local copy
    // leaves read_iv, and with it the running chain, untouched.
    memcpy(iv, want == kBlock ? c->decrypt_iv : tail, kBlock);
    uint8_t last[kBlock];
    mx_aes_crypt(c->aes_decrypt, last, tail + want - kBlock, 1, iv, 1);
    int pad = padding_of(last);
    if (!pad) {
        mx_log(h, MX_LOG_ERROR,
               "Crypto: invalid padding in the last block (wrong key or IV, or damaged data)\n");
        return MXERROR_INVALIDDATA;
    }
    // For example, 48 encrypted bytes with 5 bytes of padding give a size of 43.
    c->plain_size = size - pad;
    return c->plain_size;
}

void log_discard_failure(URLContext *h, int remain, int ret)
{
    char text[MX_ERROR_MAX_STRING_SIZE] = "unknown error";
    // A short read that is not an error has no code to translate and keeps the default text.
    if (ret < 0)
        mx_strerror(ret, text, sizeof(text));
    mx_log(h, MX_LOG_ERROR,
           "Crypto: discard read did not get all the bytes (%d remain) - read returned (%d)-%s\n",
           remain, ret, text);
}

int64_t crypto_seek(URLContext *h, int64_t pos, int whence)
{
    CryptoContext *c = ctx_of(h);
    if (c->flags & MXIO_FLAG_WRITE) {
        mx_log(h, MX_LOG_ERROR, "Crypto: seek not supported for write\r\n");
        return MXERROR(ESPIPE);
    }
    // The cipher exists only when the context was opened for reading; plaintext_size below relies
    // on it.
    if (!c->aes_decrypt)
        return MXERROR(ENOSYS);
    int64_t target;
    switch (whence) {
    // A size query moves nothing.
    case MXSEEK_SIZE:
        return plaintext_size(h);
    case SEEK_SET:
        target = pos;
        break;
    case SEEK_CUR:
        // position is never negative, so only a positive pos can overflow the sum. The SEEK_END
        // case follows the same rule.
        if ((pos > 0 && c->position > INT64_MAX - pos))
            return MXERROR(EINVAL);
        target = c->position + pos;
        break;
    case SEEK_END: {
        int64_t size = plaintext_size(h);
        if (size < 0) {
            mx_log(h, MX_LOG_ERROR, "Crypto: seek_end - can't get file size (pos=%lld)\r\n",
                   (long long)pos);
            return size;
        }
        if (pos > 0 && size > INT64_MAX - pos)
            return MXERROR(EINVAL);
        target = size + pos;
        break;
    }
    default:
        mx_log(h, MX_LOG_ERROR, "Crypto: no support for seek where 'whence' is %d\r\n", whence);
        return MXERROR(EINVAL);
    }
    if (target < 0) {
        mx_log(h, MX_LOG_ERROR, "Crypto: seek to negative position %lld\n", (long long)target);
        return MXERROR(EINVAL);
    }

    // Up to here a rejected target leaves the buffered data in place. From here on the old state
    // is gone, and a failure has to set error.
    c->eof = 0;
    c->indata = c->indata_used = c->outdata = 0;
    c->final_done = 0;
    c->error = 0;
    // Target 40 lies in block 2: start is 16, bytes 16 to 31 become the IV, decryption resumes at
    // 32 and 8 bytes are skipped.
    int64_t block = target / kBlock;
    // Every block but the first takes the previous block's ciphertext as IV.
    int64_t start = block ? (block - 1) * kBlock : 0;
    int64_t ret = qxurl_seek(c->hd, start, SEEK_SET);
    if (ret < 0) {
        mx_log(h, MX_LOG_ERROR, "Crypto: nested protocol no support for seek or seek failed\n");
        c->error = int(ret);
        return ret;
    }
    c->inner_pos = start;
    c->position = start;
    if (!block) {
        memcpy(c->read_iv, c->decrypt_iv, kBlock);
    } else {
        int got = qxurl_read_complete(c->hd, c->read_iv, kBlock);
        if (got != kBlock) {
            log_discard_failure(h, int(target - start) - std::max(got, 0), got);
            c->error = MXERROR(EINVAL);
            return c->error;
        }
        // The IV block counts as passed in both offsets, which puts position on the boundary of
        // the target's block.
        c->inner_pos += kBlock;
        c->position += kBlock;
    }
    // Fewer than 16 bytes are left to skip, so one block of scratch space is enough. A target
    // inside the padding fails here: with 40 plaintext bytes, seeking to 44 meets the end at 40.
    while (c->position < target) {
        uint8_t skip[kBlock];
        int want = int(target - c->position);
        int got = crypto_read(h, skip, want);
        if (got <= 0) {
            log_discard_failure(h, want, got);
            c->error = MXERROR(EINVAL);
            return c->error;
        }
    }
    return c->position;
}

int crypto_close(URLContext *h)
{
    CryptoContext *c = ctx_of(h);
    int ret = 0;
    // The final block is written even if no data was, since a reader treats a stream without any
    // block as an error.
    if (c->aes_encrypt && c->hd) {
        uint8_t out[kBlock];
        // 8 pending bytes get 8 bytes of value 8; with none pending, a whole block of 16s is
        // written.
        int n = kBlock - c->pad_len;
        memset(c->pad + c->pad_len, n, size_t(n));
        mx_aes_crypt(c->aes_encrypt, out, c->pad, 1, c->write_iv, 0);
        ret = qxurl_write(c->hd, out, kBlock);
        ret = ret < 0 ? ret : 0;
    }
    // The inner stream is closed even when the last write failed, and that earlier error is the
    // one returned.
    int inner = qxurl_closep(&c->hd);
    // A written stream whose inner close failed may not be complete.
    if (!ret && c->aes_encrypt && inner < 0)
        ret = inner;
    release(c);
    return ret;
}

// Members not assigned here stay zero through the empty initializer.
constexpr URLProtocol make_crypto_protocol()
{
    URLProtocol p{};
    p.name = "crypto";
    p.url_open2 = crypto_open2;
    p.url_read = crypto_read;
    p.url_write = crypto_write;
    p.url_seek = crypto_seek;
    p.url_close = crypto_close;
    p.priv_data_size = sizeof(CryptoContext);
    p.priv_data_class = &kCryptoClass;
    p.flags = URL_PROTOCOL_FLAG_NESTED;
    return p;
}

}  // namespace

// A const object at namespace scope would normally be local to its source file; the linkage
// specification makes it visible to others.
extern "C" const URLProtocol qx_crypto_protocol = make_crypto_protocol();
