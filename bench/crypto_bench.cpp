// Throughput of MD5, SHA-256, CRC-32 and AES-128-CBC decryption beside
// OpenSSL and zlib on the same buffers; prints our/peer ratios at the end.
// OPENSSL_ia32cap="~0x200000000000000" in the environment turns off
// OpenSSL's AES-NI, for a comparison with its non-AES-NI code.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <zlib.h>

#include "libmxutil/aes.h"
#include "libmxutil/cpu.h"
#include "libmxutil/crc.h"
#include "libmxutil/md5.h"
#include "libmxutil/mem.h"
#include "libmxutil/sha.h"

namespace {

// 262144 bytes is a whole number of 16-byte AES blocks (16384), which the CBC cases need because
// they decrypt without padding. It also fits the int and uInt casts below.
constexpr size_t kSize = 256 * 1024;

// The bytes are built once, on the first call, and every case then reads the same block, so each
// rate and its peer's rate come from identical input.
const std::vector<uint8_t> &buffer()
{
    static const std::vector<uint8_t> b = [] {
        std::vector<uint8_t> v(kSize);
        uint32_t x = 12345;
        for (auto &c : v) {
            // The state wraps modulo 2^32. Only its top byte is used, because the low bits of such
            // a generator repeat quickly: with an odd multiplier and an odd increment, bit 0
            // merely alternates. The fixed seed gives the same data on every run.
            x = x * 1664525 + 1013904223;
            c = (uint8_t)(x >> 24);
        }
        return v;
    }();
    return b;
}

void bm_md5_ours(benchmark::State &st)
{
    uint8_t out[16];
    for (auto _ : st) {
        mx_md5_sum(out, buffer().data(), kSize);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * kSize);
}

// Serves both MD5 and SHA-256, with the name bound at registration. Fetching the digest once
// before the loop keeps the provider lookup out of the timing.
void bm_digest_openssl(benchmark::State &st, const char *name)
{
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned len;
    for (auto _ : st) {
        EVP_Digest(buffer().data(), kSize, out, &len, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_free(md);
    st.SetBytesProcessed((int64_t)st.iterations() * kSize);
}

void bm_sha256_ours(benchmark::State &st)
{
    MXSHA *s = mx_sha_alloc();
    uint8_t out[32];
    for (auto _ : st) {
        // The context is allocated once, but each pass must start a new digest because the
        // previous one was finalised.
        mx_sha_init(s, 256);
        mx_sha_update(s, buffer().data(), kSize);
        mx_sha_final(s, out);
        benchmark::DoNotOptimize(out);
    }
    mx_free(s);
    st.SetBytesProcessed((int64_t)st.iterations() * kSize);
}

void bm_crc32_ours(benchmark::State &st)
{
    const MXCRC *t = mx_crc_get_table(MX_CRC_32_IEEE_LE);
    for (auto _ : st)
        benchmark::DoNotOptimize(mx_crc(t, 0xFFFFFFFF, buffer().data(), kSize));
    st.SetBytesProcessed((int64_t)st.iterations() * kSize);
}

void bm_crc32_zlib(benchmark::State &st)
{
    // zlib inverts the register itself on entry and exit, so a start value of 0 here matches the
    // explicit 0xFFFFFFFF passed to mx_crc.
    for (auto _ : st)
        benchmark::DoNotOptimize(crc32(0, buffer().data(), (uInt)kSize));
    st.SetBytesProcessed((int64_t)st.iterations() * kSize);
}

void bm_aes_cbc_dec_ours(benchmark::State &st, bool portable)
{
    // The override comes before the key set-up, so that both set-up and decryption run under it.
    // It is undone after the loop, or later benchmarks would inherit it.
    if (portable)
        mx_force_cpu_flags(0);
    MXAES *a = mx_aes_alloc();
    uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t iv[16] = {0};
    mx_aes_init(a, key, 128, 1);
    std::vector<uint8_t> out(kSize);
    for (auto _ : st) {
        // The length is a count of blocks, not bytes: 262144 / 16 = 16384.
        mx_aes_crypt(a, out.data(), buffer().data(), (int)(kSize / 16), iv, 1);
        benchmark::DoNotOptimize(out.data());
    }
    mx_free(a);
    if (portable)
        mx_force_cpu_flags(-1);
    st.SetBytesProcessed((int64_t)st.iterations() * kSize);
}

void bm_aes_cbc_dec_openssl(benchmark::State &st)
{
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t iv[16] = {0};
    EVP_DecryptInit_ex2(ctx, c, key, iv, nullptr);
    // The input is arbitrary bytes with no valid padding. With padding on, OpenSSL would also hold
    // back the last block of an update; with it off, each call outputs all 262144 bytes and no
    // final call is needed. The CBC chain simply runs on from one iteration to the next.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<uint8_t> out(kSize + 16);
    for (auto _ : st) {
        int n;
        EVP_DecryptUpdate(ctx, out.data(), &n, buffer().data(), (int)kSize);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    st.SetBytesProcessed((int64_t)st.iterations() * kSize);
}

// Collects bytes per second per benchmark for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // Failed runs are left out. A repeated name overwrites its earlier rate, so with
        // repetitions the last one counts.
        for (const Run &r : runs)
            if (!r.error_occurred && r.counters.count("bytes_per_second"))
                rates[r.benchmark_name()] = r.counters.at("bytes_per_second");
        // The base class still has to be called, as it prints the normal results table.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::RegisterBenchmark("md5/ours", bm_md5_ours);
    benchmark::RegisterBenchmark("md5/openssl", bm_digest_openssl, "MD5");
    benchmark::RegisterBenchmark("sha256/ours", bm_sha256_ours);
    benchmark::RegisterBenchmark("sha256/openssl", bm_digest_openssl, "SHA256");
    benchmark::RegisterBenchmark("crc32/ours", bm_crc32_ours);
    benchmark::RegisterBenchmark("crc32/zlib", bm_crc32_zlib);
    benchmark::RegisterBenchmark("aes128_cbc_dec/ours", bm_aes_cbc_dec_ours, false);
    benchmark::RegisterBenchmark("aes128_cbc_dec/ours_portable", bm_aes_cbc_dec_ours, true);
    benchmark::RegisterBenchmark("aes128_cbc_dec/openssl", bm_aes_cbc_dec_openssl);
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    // The reporter fills its rates during this call, so the ratios can only be worked out
    // afterwards.
    benchmark::RunSpecifiedBenchmarks(&rep);
    const struct {
        const char *ours, *peer;
    } kPairs[] = {
        {"md5/ours", "md5/openssl"},
        {"sha256/ours", "sha256/openssl"},
        {"crc32/ours", "crc32/zlib"},
        {"aes128_cbc_dec/ours", "aes128_cbc_dec/openssl"},
        {"aes128_cbc_dec/ours_portable", "aes128_cbc_dec/openssl"},
    };
    printf("\n%-30s %10s %10s %7s\n", "ours / peer", "MB/s", "peer MB/s", "ratio");
    for (const auto &p : kPairs) {
        auto a = rep.rates.find(p.ours), b = rep.rates.find(p.peer);
        // A benchmark filter can leave either side of a pair without a rate; that row is dropped.
        if (a == rep.rates.end() || b == rep.rates.end())
            continue;
        // A ratio above 1 means our code is faster: 600e6 against 500e6 bytes per second prints
        // 600, 500 and 1.20.
        printf("%-30s %10.0f %10.0f %7.2f\n", p.ours, a->second / 1e6, b->second / 1e6, a->second / b->second);
    }
    benchmark::Shutdown();
    return 0;
}
