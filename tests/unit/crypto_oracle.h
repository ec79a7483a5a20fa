// Helpers shared by the hash, cipher, CRC and Base64 tests: deterministic
// random data, random chunking, hex conversion and OpenSSL's providers.
#ifndef MX_TESTS_UNIT_CRYPTO_ORACLE_H
#define MX_TESTS_UNIT_CRYPTO_ORACLE_H

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <openssl/provider.h>

namespace mxtest {

using Bytes = std::vector<uint8_t>;

inline std::mt19937 &rng()
{
    static std::mt19937 gen(20240105);
    return gen;
}

inline int rand_int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng()); }

inline Bytes random_bytes(size_t n)
{
    Bytes b(n);
    for (auto &x : b)
        x = (uint8_t)rand_int(0, 255);
    return b;
}

// Splits n into random chunk sizes (some of them 0) that add up to n.
inline std::vector<size_t> random_chunks(size_t n)
{
    std::vector<size_t> out;
    while (n) {
        size_t c = (size_t)rand_int(0, 4) == 0 ? 0 : (size_t)rand_int(1, (int)std::min<size_t>(n, 300));
        if (rand_int(0, 9) == 0)
            c = std::min<size_t>(n, (size_t)rand_int(1, 5000));
        out.push_back(c);
        n -= c;
    }
    return out;
}

inline Bytes from_hex(const std::string &h)
{
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
    return b;
}

inline std::string to_hex(const uint8_t *p, size_t n)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

inline std::string to_hex(const Bytes &b) { return to_hex(b.data(), b.size()); }

inline Bytes ascii(const std::string &s) { return Bytes(s.begin(), s.end()); }

// OpenSSL keeps DES, Blowfish, CAST5, RC4 and (in some builds) RIPEMD-160 in
// its legacy provider; loading it explicitly also keeps the default one.
inline OSSL_PROVIDER *g_default_provider, *g_legacy_provider;

inline bool openssl_legacy_loaded()
{
    static const bool ok = [] {
        g_default_provider = OSSL_PROVIDER_load(nullptr, "default");
        g_legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
        // Unloaded at exit so that leak checkers see a clean process.
        std::atexit([] {
            if (g_legacy_provider)
                OSSL_PROVIDER_unload(g_legacy_provider);
            if (g_default_provider)
                OSSL_PROVIDER_unload(g_default_provider);
        });
        return g_default_provider && g_legacy_provider;
    }();
    return ok;
}

}  // namespace mxtest

#endif  // MX_TESTS_UNIT_CRYPTO_ORACLE_H
