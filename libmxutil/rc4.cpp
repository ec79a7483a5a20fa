#include "libmxutil/rc4.h"

#include "libmxutil/error.h"
#include "libmxutil/mem.h"

extern "C" {

MXRC4 *mx_rc4_alloc(void) { return static_cast<MXRC4 *>(mx_mallocz(sizeof(MXRC4))); }

int mx_rc4_init(MXRC4 *r, const uint8_t *key, int key_bits)
{
    // An empty key would leave nothing to cycle over.
    if (!key || key_bits <= 0 || (key_bits & 7))
        return MXERROR(EINVAL);
    int keylen = key_bits >> 3;
    uint8_t *s = r->state;
    for (int i = 0; i < 256; i++)
        s[i] = (uint8_t)i;
    uint8_t j = 0;
    for (int i = 0, k = 0; i < 256; i++) {
        j = (uint8_t)(j + s[i] + key[k]);
        if (++k == keylen)
            k = 0;
        uint8_t t = s[i];
        s[i] = s[j];
        s[j] = t;
    }
    r->x = 1;
    r->y = s[1];
    return 0;
}

void mx_rc4_crypt(MXRC4 *r, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv, int decrypt)
{
    (void)iv;
    (void)decrypt;
    uint8_t *s = r->state;
    uint8_t x = (uint8_t)r->x, y = (uint8_t)r->y;
    for (; count > 0; count--) {
        // x is one step ahead and y already includes s[x], so each byte
        // needs one swap and one lookup.
        uint8_t sum = (uint8_t)(s[x] + s[y]);
        uint8_t t = s[x];
        s[x] = s[y];
        s[y] = t;
        x++;
        y = (uint8_t)(y + s[x]);
        uint8_t k = s[sum];
        *dst++ = src ? (uint8_t)(*src++ ^ k) : k;
    }
    r->x = x;
    r->y = y;
}

}  // extern "C"
