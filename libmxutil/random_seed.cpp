/*
 * Produces a 32-bit seed by trying sources in order: getrandom on Linux, then /dev/urandom, and
 * only if both fail a value mixed from clocks, a stack address and a counter. The caller is not
 * told which source answered. The atomic counter is the one piece of state kept between calls.
 */
#include "libmxutil/random_seed.h"

#include <atomic>
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif

namespace {

bool read_system(uint32_t *out)
{
#if defined(__linux__)
    for (;;) {
        // GRND_NONBLOCK makes an uninitialised kernel pool an error instead of a wait; that error
        // leaves the loop and the device file is tried next.
        ssize_t n = getrandom(out, sizeof(*out), GRND_NONBLOCK);
        if (n == (ssize_t)sizeof(*out))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
#endif
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n;
    do {
        n = read(fd, out, sizeof(*out));
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n == (ssize_t)sizeof(*out);
}

uint64_t mix64(uint64_t x)
{
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Clock readings taken around a short busy loop differ in their low bits
// from run to run; a process-wide counter keeps consecutive calls apart.
uint32_t fallback_seed()
{
    static std::atomic<uint64_t> counter{0};
    // The step is odd, so the counter runs through all 64-bit values before repeating.
    uint64_t acc = counter.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed);
    acc ^= reinterpret_cast<uintptr_t>(&acc);
    for (int i = 0; i < 16; i++) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        acc = mix64(acc ^ (uint64_t)ts.tv_nsec ^ ((uint64_t)ts.tv_sec << 32));
        clock_gettime(CLOCK_REALTIME, &ts);
        acc = mix64(acc + (uint64_t)ts.tv_nsec + ((uint64_t)ts.tv_sec << 20));
    }
    return (uint32_t)(acc ^ (acc >> 32));
}

}  // namespace

extern "C" {

uint32_t mx_get_random_seed(void)
{
    uint32_t seed;
    if (read_system(&seed))
        return seed;
    return fallback_seed();
}

}  // extern "C"
