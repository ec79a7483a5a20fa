/*
 * Checks the packet functions of the codec library through GoogleTest: sizing, references, side
 * data, the trailer that merges side data into the payload, and packed dictionaries. Most tests
 * write a seeded byte pattern, run one operation, then compare size, bytes, pointers and reference
 * counts with what is expected. Two rules recur: the payload is followed by zeroed padding after
 * an operation that sets its size, and an operation on one holder leaves the bytes of another
 * holder alone. Ownership is tested by who has to release what at the end, so the free and unref
 * calls are part of the checks. The last test repeats the main paths while allocations fail.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "libmxcodec/packet.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/mem_internal.h"
#include "support/test_support.h"

namespace {

// The number of bytes that must exist after a payload or side data entry. Memory handed to a
// packet in these tests is sized as payload plus kPad wherever the library or padding_is_zero may
// touch the tail.
constexpr int kPad = MX_PACKET_PADDING_SIZE;

// Reads kPad bytes past pkt->size, so the memory behind data must reach at least size + kPad. A
// packet with a null data pointer must not be passed here.
bool padding_is_zero(const MXPacket *pkt)
{
    for (int i = 0; i < kPad; i++)
        if (pkt->data[pkt->size + i])
            return false;
    return true;
}

// Byte i becomes seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. As 7 is odd, the
// values repeat only after 256 bytes, and data moved by a smaller offset no longer matches. With n
// of 0 the pointer is not touched.
void fill(uint8_t *p, int n, uint8_t seed)
{
    for (int i = 0; i < n; i++)
        p[i] = (uint8_t)(seed + i * 7);
}

// The counterpart of fill: the same seed and formula must be used on both sides. A length of 0
// gives true, so callers check the size separately.
bool filled(const uint8_t *p, int n, uint8_t seed)
{
    for (int i = 0; i < n; i++)
        if (p[i] != (uint8_t)(seed + i * 7))
            return false;
    return true;
}

// Leaves data and size out on purpose of the contract: mx_init_packet does not touch those two,
// while mx_packet_unref and mx_packet_move_ref clear them. Tests that expect them cleared check
// them on their own.
void expect_defaults(const MXPacket *p)
{
    EXPECT_EQ(p->buf, nullptr);
    EXPECT_EQ(p->pts, MX_NOPTS_VALUE);
    EXPECT_EQ(p->dts, MX_NOPTS_VALUE);
    EXPECT_EQ(p->pos, -1);
    EXPECT_EQ(p->duration, 0);
    EXPECT_EQ(p->convergence_duration, 0);
    EXPECT_EQ(p->flags, 0);
    EXPECT_EQ(p->stream_index, 0);
    EXPECT_EQ(p->side_data, nullptr);
    EXPECT_EQ(p->side_data_elems, 0);
}

// A stack packet with a payload of n patterned bytes.
struct OwnedPacket {
    MXPacket pkt{};
    // Uses EXPECT rather than ASSERT because GoogleTest's fatal assertions return from the
    // function, which a constructor does not allow. The seed defaults to 1, which is why later
    // checks call filled with 1.
    explicit OwnedPacket(int n, uint8_t seed = 1)
    {
        EXPECT_EQ(mx_new_packet(&pkt, n), 0);
        fill(pkt.data, n, seed);
    }
    // Runs at the end of the test even when an ASSERT returns early. It also runs after the packet
    // was moved from, so unref has to accept a blank packet. Do not copy an OwnedPacket: both
    // copies would unref the same buf pointer.
    ~OwnedPacket() { mx_packet_unref(&pkt); }
};

// Takes a snapshot, so the result stays valid after the packet is changed or freed. The padding is
// left out. The braces choose the vector's iterator-range constructor, since two pointers cannot
// form a list of bytes.
std::vector<uint8_t> bytes_of(const MXPacket *p) { return {p->data, p->data + p->size}; }

// --- life cycle -------------------------------------------------------------

TEST(Packet, AllocGivesBlankPacketAndFreeClearsVariable)
{
    MXPacket *p = mx_packet_alloc();
    ASSERT_NE(p, nullptr);
    expect_defaults(p);
    EXPECT_EQ(p->data, nullptr);
    EXPECT_EQ(p->size, 0);
    mx_packet_free(&p);
    EXPECT_EQ(p, nullptr);
    // The first call set p to null, so this call passes the address of a null pointer and the next
    // one passes no address at all. Both have to be harmless.
    mx_packet_free(&p);
    mx_packet_free(nullptr);
}

TEST(Packet, InitLeavesDataAndSizeAlone)
{
    uint8_t mem[4];
    MXPacket p;
    // Fills every field with a value that is not its default, so a field that mx_init_packet
    // forgot would show up in expect_defaults. On zeroed memory the fields whose default is 0 or
    // null would pass without being set.
    memset(&p, 0x5A, sizeof(p));
    p.data = mem;
    p.size = 4;
    mx_init_packet(&p);
    expect_defaults(&p);
    EXPECT_EQ(p.data, mem);
    EXPECT_EQ(p.size, 4);
}

TEST(Packet, NewPacketSizes)
{
    // The upper cases sit on either side of the size limit. INT_MAX - 65 is the largest size that
    // passes the range check and then fails for lack of memory, while INT_MAX - 64 is already
    // refused as an invalid argument. The two error codes tell which check stopped the call.
    struct Case {
        int size;
        int expect;
    } cases[] = {
        {0, 0},
        {1, 0},
        {1000, 0},
        {-1, MXERROR(EINVAL)},
        {INT_MAX - 64, MXERROR(EINVAL)},
        {INT_MAX, MXERROR(EINVAL)},
        // Allowed by the size rule, refused by the allocator's limit.
        {INT_MAX - 65, MXERROR(ENOMEM)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        MXPacket p{};
        EXPECT_EQ(mx_new_packet(&p, c.size), c.expect);
        // A size of 0 counts as success and still gets a buffer, which holds only the padding.
        // After a failure buf stays null, and the unref below must cope with that.
        if (c.expect == 0) {
            ASSERT_NE(p.buf, nullptr);
            EXPECT_EQ(p.data, p.buf->data);
            EXPECT_EQ(p.size, c.size);
            EXPECT_GE(p.buf->size, c.size + kPad);
            EXPECT_TRUE(padding_is_zero(&p));
            EXPECT_EQ(p.pts, MX_NOPTS_VALUE);
            EXPECT_EQ(p.pos, -1);
        } else {
            EXPECT_EQ(p.buf, nullptr);
        }
        mx_packet_unref(&p);
    }
}

TEST(Packet, UnrefReleasesEverythingAndResets)
{
    OwnedPacket a(10);
    a.pkt.pts = 5;
    a.pkt.flags = MX_PKT_FLAG_KEY;
    // Gives the source side data as well, so that b receives its own copy of it and the unref of b
    // has both a buffer reference and side data to let go.
    ASSERT_NE(mx_packet_new_side_data(&a.pkt, MX_PKT_DATA_PALETTE, 4), nullptr);
    MXPacket b{};
    ASSERT_EQ(mx_packet_ref(&b, &a.pkt), 0);
    EXPECT_EQ(mx_buffer_get_ref_count(a.pkt.buf), 2);
    mx_packet_unref(&b);
    expect_defaults(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0);
    // Dropping b takes the count from 2 back to 1, so the payload stays alive for the first packet
    // until its destructor runs.
    EXPECT_EQ(mx_buffer_get_ref_count(a.pkt.buf), 1);
}

// --- size changes; the padding is zero after each -----------------------------

TEST(Packet, ShrinkZeroesNewPaddingAndIgnoresNonShrinking)
{
    // After the shrink from 100 to 40 the padding starts at byte 40, where pattern bytes stood
    // before. Finding zeros there proves that the shrink wrote them and did not only change the
    // size field.
    OwnedPacket a(100);
    mx_shrink_packet(&a.pkt, 40);
    EXPECT_EQ(a.pkt.size, 40);
    EXPECT_TRUE(padding_is_zero(&a.pkt));
    EXPECT_TRUE(filled(a.pkt.data, 40, 1));

    // Not smaller: nothing happens, not even a rewrite of the padding.
    a.pkt.data[40] = 0x77;
    // The sizes are equal, one larger and far larger than the current 40. The marker byte 0x77 at
    // the start of the padding would be lost if any of these calls rewrote it.
    for (int size : {40, 41, 1000}) {
        mx_shrink_packet(&a.pkt, size);
        EXPECT_EQ(a.pkt.size, 40);
        EXPECT_EQ(a.pkt.data[40], 0x77);
    }
    a.pkt.data[40] = 0;
    mxtest::LogCapture log;
    // A negative size is smaller than 40, so the rule about non-shrinking sizes does not cover it.
    // It is refused with a log message, and the packet keeps its size. The capture must exist
    // before the call to see the message.
    mx_shrink_packet(&a.pkt, -5);
    EXPECT_EQ(a.pkt.size, 40);
    EXPECT_TRUE(log.contains("Invalid packet size -5"));
}

TEST(Packet, ShrinkOfSharedPayloadLeavesOtherHolderIntact)
{
    OwnedPacket a(100);
    MXPacket b{};
    ASSERT_EQ(mx_packet_ref(&b, &a.pkt), 0);
    // Zeroing the padding after 10 bytes in the shared buffer would wipe bytes 10 onwards of the
    // other packet's payload. The checks below therefore need b to have bytes of its own by then,
    // with the first 10 copied over.
    mx_shrink_packet(&b, 10);
    EXPECT_EQ(b.size, 10);
    EXPECT_TRUE(padding_is_zero(&b));
    EXPECT_TRUE(filled(b.data, 10, 1));
    EXPECT_TRUE(filled(a.pkt.data, 100, 1));
    EXPECT_TRUE(padding_is_zero(&a.pkt));
    mx_packet_unref(&b);
}

TEST(Packet, Grow)
{
    // Each row builds a starting packet from its flags. Rows with refcounted false use the
    // caller's vector, or no memory when start_size is 0. An offset above 0 models a packet whose
    // data pointer was advanced inside its buffer, as a parser does when it skips a header.
    struct Case {
        const char *what;
        int start_size;
        int offset;      // payload start inside buf (refcounted cases)
        bool refcounted; // false: caller memory or nothing at all
        bool shared;
        int grow_by;
        bool moves_buf; // a different MXBuffer afterwards
    } cases[] = {
        {"empty, no buffer", 0, 0, false, false, 10, true},
        {"caller memory", 5, 0, false, false, 10, true},
        {"own buffer", 20, 0, true, false, 100, false},
        {"narrowed, fits", 10, 5, true, false, 3, false},
        {"narrowed, beyond capacity", 10, 5, true, false, 500, false},
        {"shared", 20, 0, true, true, 10, true},
        {"grow by zero", 20, 0, true, false, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MXPacket p{};
        mx_init_packet(&p);
        std::vector<uint8_t> caller(c.start_size + kPad);
        MXPacket other{};
        if (c.refcounted) {
            // Allocates offset + start_size bytes and then narrows the view. For offset 5 and
            // start size 10 the buffer is made for 15 bytes, and data points at the sixth.
            ASSERT_EQ(mx_new_packet(&p, c.offset + c.start_size), 0);
            fill(p.data, c.offset + c.start_size, 9);
            p.data += c.offset;
            p.size = c.start_size;
            if (c.shared) {
                ASSERT_EQ(mx_packet_ref(&other, &p), 0);
            }
        } else if (c.start_size) {
            fill(caller.data(), c.start_size, 9);
            p.data = caller.data();
            p.size = c.start_size;
        }
        // Copies the payload before growing, because the grow may move or release the memory that
        // p.data points to. For the empty row this is a null range of length 0, which gives an
        // empty vector.
        const std::vector<uint8_t> before(p.data, p.data + p.size);
        MXBuffer *buffer = p.buf ? p.buf->buffer : nullptr;

        ASSERT_EQ(mx_grow_packet(&p, c.grow_by), 0);
        EXPECT_EQ(p.size, c.start_size + c.grow_by);
        ASSERT_NE(p.buf, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(p.data, p.data + c.start_size), before);
        EXPECT_TRUE(padding_is_zero(&p));
        // The new payload and its padding together have to end inside the buffer. The offset
        // counts here: the narrowed row that grows by 500 needs room for 5 + 10 + 500 + kPad
        // bytes.
        EXPECT_LE(p.data + p.size + kPad, p.buf->data + p.buf->size);
        if (c.moves_buf) {
            EXPECT_NE(p.buf->buffer, buffer);
        } else {
            // For a sole owner the payload keeps its distance from the start of the buffer, 5 in
            // the narrowed rows, even where the buffer had to be enlarged and its address may have
            // changed.
            EXPECT_EQ(p.data - p.buf->data, c.offset);
        }
        if (c.shared) {
            EXPECT_EQ(other.size, c.start_size);
            EXPECT_TRUE(filled(other.data, c.start_size, 9));
            EXPECT_TRUE(padding_is_zero(&other));
            // A count of 1 shows that the grown packet let go of the shared buffer when it got its
            // own. Without that release the buffer would outlive both packets.
            EXPECT_EQ(mx_buffer_get_ref_count(other.buf), 1);
        }
        mx_packet_unref(&p);
        mx_packet_unref(&other);
    }
}

TEST(Packet, GrowRefusesSizesThatDoNotFit)
{
    OwnedPacket a(100);
    const std::vector<uint8_t> before = bytes_of(&a.pkt);
    MXBufferRef *buf = a.pkt.buf;
    // With 100 bytes in use, 100 + 64 + grow_by may be at most INT_MAX. The last value makes the
    // sum INT_MAX + 1, one too many. These refusals return plain -1, whereas the allocator's
    // failure below returns ENOMEM, so the results show which step refused.
    for (int grow_by : {-1, INT_MAX, INT_MAX - 100 - 64 + 1})
        EXPECT_EQ(mx_grow_packet(&a.pkt, grow_by), -1) << grow_by;
    // The largest allowed growth fails in the allocator, leaving the packet.
    EXPECT_EQ(mx_grow_packet(&a.pkt, INT_MAX - 100 - 64), MXERROR(ENOMEM));
    // A failed grow must keep the old buffer reference and the old bytes, so the caller can go on
    // using or freeing the packet.
    EXPECT_EQ(a.pkt.buf, buf);
    EXPECT_EQ(bytes_of(&a.pkt), before);

    // An unset data pointer with a buffer starts at the buffer.
    MXPacket p{};
    ASSERT_EQ(mx_new_packet(&p, 4), 0);
    // A null data pointer cannot be used to work out an offset into the buffer. The grow has to
    // treat the offset as 0 and set data to the buffer's start.
    p.data = nullptr;
    p.size = 0;
    ASSERT_EQ(mx_grow_packet(&p, 8), 0);
    EXPECT_EQ(p.data, p.buf->data);
    mx_packet_unref(&p);
}

// GoogleTest runs suites whose name ends in DeathTest before the others, since a death test starts
// a child process and is best run before other tests have started threads.
TEST(PacketDeathTest, GrowOfOversizedPacketAborts)
{
    MXPacket p{};
    mx_init_packet(&p);
    // One above the limit in the assertion, INT_MAX - 64. The packet has no data, which does not
    // matter because the assertion stops the child process before memory is used.
    p.size = INT_MAX - 63;
    // The pattern is matched against the child's error output. The parentheses are escaped because
    // it is a regular expression, and the numbers appear as the macros expand, so a change of
    // padding size or of the condition's wording needs a change here.
    EXPECT_DEATH(mx_grow_packet(&p, 1),
                 "Assertion \\(unsigned\\)pkt->size <= 2147483647 - 64 failed");
}

TEST(Packet, FromDataAdoptsPaddedMemory)
{
    uint8_t *mem = static_cast<uint8_t *>(mx_malloc(30 + kPad));
    // Dirties the whole block, padding included, so that zeros found later must have been written
    // by mx_packet_from_data.
    memset(mem, 0xCC, 30 + kPad);
    MXPacket p{};
    mx_init_packet(&p);
    // On success the packet takes over mem without copying, which the equal pointers show. The
    // caller passes the payload size only, yet the block must have kPad more bytes, as the buffer
    // size of 30 + kPad confirms.
    ASSERT_EQ(mx_packet_from_data(&p, mem, 30), 0);
    EXPECT_EQ(p.data, mem);
    EXPECT_EQ(p.size, 30);
    EXPECT_EQ(p.buf->size, 30 + kPad);
    EXPECT_TRUE(padding_is_zero(&p));
    mx_packet_unref(&p); // frees mem

    uint8_t *keep = static_cast<uint8_t *>(mx_malloc(8));
    EXPECT_EQ(mx_packet_from_data(&p, keep, -1), MXERROR(EINVAL));
    EXPECT_EQ(mx_packet_from_data(&p, keep, INT_MAX - 64), MXERROR(EINVAL));
    EXPECT_EQ(p.buf, nullptr);
    // A refused call does not take ownership, so the test still has to free the block. The 8 bytes
    // would not hold any padding, but both sizes are refused before the memory is used.
    mx_free(keep);
}

// --- references ---------------------------------------------------------------

TEST(Packet, RefSharesPayloadAndCopiesSideData)
{
    OwnedPacket a(50);
    a.pkt.pts = 10;
    a.pkt.dts = 9;
    a.pkt.pos = 1234;
    a.pkt.duration = 3;
    a.pkt.convergence_duration = 4;
    a.pkt.flags = MX_PKT_FLAG_KEY | MX_PKT_FLAG_DISCARD;
    a.pkt.stream_index = 2;
    // Narrows the view to 40 bytes starting at offset 3. A reference must copy this view and not
    // start again at the beginning of the buffer.
    a.pkt.data += 3;
    a.pkt.size = 40;
    uint8_t *sd = mx_packet_new_side_data(&a.pkt, MX_PKT_DATA_SKIP_SAMPLES, 10);
    fill(sd, 10, 50);

    MXPacket b{};
    ASSERT_EQ(mx_packet_ref(&b, &a.pkt), 0);
    EXPECT_EQ(b.data, a.pkt.data);
    EXPECT_EQ(b.size, 40);
    EXPECT_EQ(b.buf->buffer, a.pkt.buf->buffer);
    EXPECT_EQ(mx_buffer_get_ref_count(b.buf), 2);
    EXPECT_EQ(b.pts, 10);
    EXPECT_EQ(b.dts, 9);
    EXPECT_EQ(b.pos, 1234);
    EXPECT_EQ(b.duration, 3);
    EXPECT_EQ(b.convergence_duration, 4);
    EXPECT_EQ(b.flags, MX_PKT_FLAG_KEY | MX_PKT_FLAG_DISCARD);
    EXPECT_EQ(b.stream_index, 2);
    ASSERT_EQ(b.side_data_elems, 1);
    // The payload is shared but the side data is not: the copy has another address with equal
    // bytes. Either packet can therefore change or free its side data without affecting the other.
    EXPECT_NE(b.side_data[0].data, sd);
    EXPECT_EQ(b.side_data[0].size, 10);
    EXPECT_EQ(b.side_data[0].type, MX_PKT_DATA_SKIP_SAMPLES);
    EXPECT_TRUE(filled(b.side_data[0].data, 10, 50));
    for (int i = 0; i < kPad; i++)
        ASSERT_EQ(b.side_data[0].data[10 + i], 0);
    mx_packet_unref(&b);
}

TEST(Packet, RefOfNonRefcountedPacketCopiesIntoPaddedBuffer)
{
    // Exactly 20 bytes with no room for padding. The clone may read only the payload and has to
    // make the padding itself.
    std::vector<uint8_t> mem(20);
    fill(mem.data(), 20, 3);
    MXPacket src{};
    mx_init_packet(&src);
    src.data = mem.data();
    src.size = 20;
    MXPacket *clone = mx_packet_clone(&src);
    ASSERT_NE(clone, nullptr);
    ASSERT_NE(clone->buf, nullptr);
    EXPECT_NE(clone->data, mem.data());
    EXPECT_TRUE(filled(clone->data, 20, 3));
    EXPECT_TRUE(padding_is_zero(clone));
    mx_packet_free(&clone);
}

TEST(Packet, MoveRefTransfersAndBlanksSource)
{
    OwnedPacket a(8);
    a.pkt.pts = 77;
    ASSERT_NE(mx_packet_new_side_data(&a.pkt, MX_PKT_DATA_A53_CC, 2), nullptr);
    MXBufferRef *buf = a.pkt.buf;
    uint8_t *data = a.pkt.data;
    MXPacket b{};
    // Hands over the existing reference without taking a new one, so buf is the same pointer and
    // not just the same buffer. The source is left blank, which makes its later unref in the
    // destructor harmless.
    mx_packet_move_ref(&b, &a.pkt);
    EXPECT_EQ(b.buf, buf);
    EXPECT_EQ(b.data, data);
    EXPECT_EQ(b.size, 8);
    EXPECT_EQ(b.pts, 77);
    EXPECT_EQ(b.side_data_elems, 1);
    expect_defaults(&a.pkt);
    EXPECT_EQ(a.pkt.data, nullptr);
    EXPECT_EQ(a.pkt.size, 0);
    mx_packet_unref(&b);
}

TEST(Packet, MakeRefcountedAndMakeWritable)
{
    struct Case {
        const char *what;
        enum { Own, Shared, ReadOnly, Caller } kind;
        // Says whether mx_packet_make_writable has to move the payload. For caller memory it is
        // false because mx_packet_make_refcounted has already made a private copy by then.
        bool writable_copies; // after make_refcounted
    } cases[] = {
        {"own buffer", Case::Own, false},
        {"shared buffer", Case::Shared, true},
        {"read-only buffer", Case::ReadOnly, true},
        {"caller memory", Case::Caller, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The padding behind the 16 payload bytes holds 0xEE, not zeros. The read-only and caller
        // rows can therefore pass the zero padding check only if the copy cleared its own padding.
        std::vector<uint8_t> mem(16 + kPad, 0xEE);
        fill(mem.data(), 16, 4);
        MXPacket p{}, other{};
        mx_init_packet(&p);
        switch (c.kind) {
        case Case::Own:
            ASSERT_EQ(mx_new_packet(&p, 16), 0);
            fill(p.data, 16, 4);
            break;
        case Case::Shared:
            ASSERT_EQ(mx_new_packet(&p, 16), 0);
            fill(p.data, 16, 4);
            ASSERT_EQ(mx_packet_ref(&other, &p), 0);
            break;
        // The braces limit the scope of ro. Without them the jump to the next case label would
        // skip its initialisation, which C++ does not allow.
        case Case::ReadOnly: {
            uint8_t *ro = static_cast<uint8_t *>(mx_malloc(16 + kPad));
            memcpy(ro, mem.data(), 16 + kPad);
            p.buf = mx_buffer_create(ro, 16 + kPad, nullptr, nullptr, MX_BUFFER_FLAG_READONLY);
            p.data = ro;
            p.size = 16;
            break;
        }
        case Case::Caller:
            p.data = mem.data();
            p.size = 16;
            break;
        }
        uint8_t *data = p.data;
        ASSERT_EQ(mx_packet_make_refcounted(&p), 0);
        ASSERT_NE(p.buf, nullptr);
        // Only caller memory is copied at this step. A packet that already has a buffer keeps its
        // data pointer, even when the buffer is shared or read-only.
        EXPECT_EQ(p.data == data, c.kind != Case::Caller);
        // Takes the pointer again so that the comparison after mx_packet_make_writable sees only
        // what that call did, not the copy made for caller memory.
        data = p.data;

        ASSERT_EQ(mx_packet_make_writable(&p), 0);
        EXPECT_EQ(mx_buffer_is_writable(p.buf), 1);
        EXPECT_EQ(p.data != data, c.writable_copies);
        EXPECT_TRUE(filled(p.data, 16, 4));
        EXPECT_TRUE(padding_is_zero(&p));
        if (c.kind == Case::Shared) {
            // The writable packet left the shared buffer, so the other packet is its only holder
            // and keeps the old bytes.
            EXPECT_EQ(mx_buffer_get_ref_count(other.buf), 1);
            EXPECT_TRUE(filled(other.data, 16, 4));
        }
        if (c.kind == Case::Caller) {
            EXPECT_EQ(mem[16], 0xEE); // the caller's memory is never written
        }
        mx_packet_unref(&p);
        mx_packet_unref(&other);
    }
}

TEST(Packet, RescaleTs)
{
    const MXRational from = {1, 90000}, to = {1, 1000};
    // From 1/90000 to 1/1000 a value is divided by 90: 90000 becomes 1000, and 45 becomes 0.5,
    // which rounds to 1. The value for an unknown time must pass through unchanged, since scaling
    // it would make it look like a real time.
    struct Case {
        int64_t in, out;
    } ts[] = {
        {MX_NOPTS_VALUE, MX_NOPTS_VALUE},
        {90000, 1000},
        {-180000, -2000},
        {45, 1}, // 0.5 ms rounds away from zero
        {0, 0},
    };
    for (const Case &c : ts) {
        MXPacket p{};
        mx_init_packet(&p);
        p.pts = c.in;
        p.dts = c.in;
        mx_packet_rescale_ts(&p, from, to);
        EXPECT_EQ(p.pts, c.out) << c.in;
        EXPECT_EQ(p.dts, c.out) << c.in;
    }
    // Durations are converted only when above 0, so -90000 stays as it is although a timestamp of
    // that value would be scaled. A duration of 1 becomes 1/90 and rounds down to 0.
    struct Dur {
        int64_t in, out;
    } durs[] = {{0, 0}, {-90000, -90000}, {90000, 1000}, {1, 0}};
    for (const Dur &d : durs) {
        MXPacket p{};
        mx_init_packet(&p);
        p.duration = d.in;
        p.convergence_duration = d.in;
        mx_packet_rescale_ts(&p, from, to);
        EXPECT_EQ(p.duration, d.out) << d.in;
        EXPECT_EQ(p.convergence_duration, d.out) << d.in;
    }
}

// --- side data ------------------------------------------------------------------

TEST(PacketSideData, NewIsZeroedAndPadded)
{
    MXPacket p{};
    mx_init_packet(&p);
    uint8_t *d = mx_packet_new_side_data(&p, MX_PKT_DATA_DISPLAYMATRIX, 36);
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < 36 + kPad; i++)
        ASSERT_EQ(d[i], 0) << i;
    int size = -1;
    EXPECT_EQ(mx_packet_get_side_data(&p, MX_PKT_DATA_DISPLAYMATRIX, &size), d);
    EXPECT_EQ(size, 36);
    EXPECT_EQ(mx_packet_get_side_data(&p, MX_PKT_DATA_DISPLAYMATRIX, nullptr), d);
    // size still holds 36 from the earlier call, so reading 0 afterwards shows that a missing type
    // resets it. A null size pointer is accepted too, as the line before the last lookup shows.
    EXPECT_EQ(mx_packet_get_side_data(&p, MX_PKT_DATA_PALETTE, &size), nullptr);
    EXPECT_EQ(size, 0);

    EXPECT_EQ(mx_packet_new_side_data(&p, MX_PKT_DATA_PALETTE, -1), nullptr);
    // Adding 64 bytes of padding to INT_MAX - 63 gives INT_MAX + 1, which no longer fits an int.
    // The count checked next shows that neither refused call left a half-made entry behind.
    EXPECT_EQ(mx_packet_new_side_data(&p, MX_PKT_DATA_PALETTE, INT_MAX - 63), nullptr);
    EXPECT_EQ(p.side_data_elems, 1);
    mx_packet_free_side_data(&p);
    EXPECT_EQ(p.side_data, nullptr);
    EXPECT_EQ(p.side_data_elems, 0);
}

// Small entries and their table come back from the thread's cache: steady
// reading reaches no allocator, and a recycled block is handed out cleared.
TEST(PacketSideData, SteadyUseMakesNoAllocation)
{
    MXPacket p{};
    mx_init_packet(&p);
    // Inside this test the name hides the pattern helper of the same name. It returns a bool
    // because a fatal assertion cannot be used in a function that returns a value; the callers
    // assert on the result.
    auto fill = [&] {
        uint8_t *a = mx_packet_new_side_data(&p, MX_PKT_DATA_MPEGTS_STREAM_ID, 1);
        uint8_t *b = mx_packet_new_side_data(&p, MX_PKT_DATA_SKIP_SAMPLES, 10);
        uint8_t *c = mx_packet_new_side_data(&p, MX_PKT_DATA_REPLAYGAIN, 16);
        if (!a || !b || !c)
            return false;
        for (int i = 0; i < 1 + kPad; i++)
            EXPECT_EQ(a[i], 0) << i;
        for (int i = 0; i < 10 + kPad; i++)
            EXPECT_EQ(b[i], 0) << i;
        // Dirties the payload and the padding before the blocks go back. The zero checks in the
        // next round would otherwise pass on memory that nobody had cleared.
        memset(a, 0xa5, 1 + kPad);
        memset(b, 0xa5, 10 + kPad);
        memset(c, 0xa5, 16 + kPad);
        return true;
    };
    ASSERT_TRUE(fill());
    // The first round and this release come before the counted part, so that the blocks needed
    // later are already waiting in the cache. The count is expected to be 0 after 100 more rounds.
    mx_packet_free_side_data(&p);
    qx_mem_fail_after(-1);
    for (int i = 0; i < 100; i++) {
        ASSERT_TRUE(fill());
        EXPECT_EQ(p.side_data_elems, 3);
        mx_packet_free_side_data(&p);
    }
    EXPECT_EQ(qx_mem_alloc_count(), 0);
    // Blocks the caller made, small or not, are released like any other.
    ASSERT_EQ(mx_packet_add_side_data(&p, MX_PKT_DATA_PALETTE,
                                      static_cast<uint8_t *>(mx_malloc(3)), 3), 0);
    ASSERT_EQ(mx_packet_add_side_data(&p, MX_PKT_DATA_DISPLAYMATRIX,
                                      static_cast<uint8_t *>(mx_malloc(4096)), 4096), 0);
    mx_packet_free_side_data(&p);
}

// A packet's first small entry may share its table's memory: the entries that
// follow, a replacement and the table's growth keep every entry's bytes where
// they were handed out (and ASan checks that nothing is freed twice or out of
// place).
TEST(PacketSideData, FirstSmallEntryKeepsItsBytesAsTheTableChanges)
{
    struct Case {
        const char *what;
        int first_size;   // of the first entry
        int shrink_to;    // -1: no shrink
        int more;         // entries added after it
        bool replace;     // the first entry is replaced by caller memory at the end
    } cases[] = {
        {"alone", 1, -1, 0, false},
        {"one more", 1, -1, 1, false},
        {"table grows", 1, -1, 4, false},
        {"largest that fits", 32, -1, 4, false},
        {"too large to share", 33, -1, 4, false},
        {"shrunk, then grows", 32, 3, 4, false},
        {"every type", 8, -1, MX_PKT_DATA_NB - 1, false},
        {"replaced", 8, -1, 0, true},
        {"replaced after growth", 8, -1, 3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MXPacket p{};
        mx_init_packet(&p);
        const auto first = MX_PKT_DATA_MPEGTS_STREAM_ID;
        uint8_t *d = mx_packet_new_side_data(&p, first, c.first_size);
        ASSERT_NE(d, nullptr);
        memset(d, 0x5a, c.first_size);
        int first_size = c.first_size;
        // Shrinking 32 bytes to 3 leaves 0x5a in bytes 3 to 31 unless they are cleared. The later
        // check for zeros from first_size onwards covers exactly that stretch.
        if (c.shrink_to >= 0) {
            ASSERT_EQ(mx_packet_shrink_side_data(&p, first, c.shrink_to), 0);
            first_size = c.shrink_to;
        }
        // Walks the types from 0 and skips the one already present, because adding it again would
        // replace the first entry. Each entry has size 4 + t and bytes of value t, so type 2 has 6
        // bytes of 2 and can be checked later from its type alone.
        for (int t = 0, added = 0; added < c.more; t++) {
            if (t == first)
                continue;
            uint8_t *e = mx_packet_new_side_data(&p, (MXPacketSideDataType)t, 4 + t);
            ASSERT_NE(e, nullptr) << t;
            memset(e, t, 4 + t);
            added++;
        }
        EXPECT_EQ(p.side_data_elems, 1 + c.more);
        int size = -1;
        const uint8_t *got = mx_packet_get_side_data(&p, first, &size);
        // The pointer handed out at the start must still be the entry's address after the table
        // has grown. Callers may keep such a pointer while they add entries of other types.
        EXPECT_EQ(got, d);
        EXPECT_EQ(size, first_size);
        for (int i = 0; i < first_size; i++)
            ASSERT_EQ(got[i], 0x5a) << i;
        for (int i = first_size; i < first_size + kPad; i++)
            ASSERT_EQ(got[i], 0) << i;
        for (int i = 0; i < p.side_data_elems; i++) {
            const MXPacketSideData &sd = p.side_data[i];
            if (sd.type == first)
                continue;
            EXPECT_EQ(sd.size, 4 + sd.type);
            for (int k = 0; k < sd.size; k++)
                ASSERT_EQ(sd.data[k], sd.type) << sd.type;
        }
        // A copy holds bytes of its own.
        MXPacket q{};
        mx_init_packet(&q);
        ASSERT_EQ(mx_packet_copy_props(&q, &p), 0);
        EXPECT_NE(mx_packet_get_side_data(&q, first, nullptr), got);
        EXPECT_EQ(memcmp(mx_packet_get_side_data(&q, first, nullptr), got, first_size), 0);
        mx_packet_free_side_data(&q);
        if (c.replace) {
            auto *mine = static_cast<uint8_t *>(mx_malloc(2));
            // Passes ownership of mine to the packet and drops the first entry, whose bytes may
            // lie inside the table's own memory. From here on d and got must not be read.
            ASSERT_EQ(mx_packet_add_side_data(&p, first, mine, 2), 0);
            EXPECT_EQ(mx_packet_get_side_data(&p, first, &size), mine);
            EXPECT_EQ(size, 2);
            // The table still takes more entries after the replacement.
            ASSERT_NE(mx_packet_new_side_data(&p, MX_PKT_DATA_A53_CC, 1), nullptr);
            // The replacement left the count at 1 + more. The entry added after it is of a type
            // not used in these rows, so it raises the count by one instead of replacing
            // something.
            EXPECT_EQ(p.side_data_elems, 2 + c.more);
        }
        mx_packet_free_side_data(&p);
        EXPECT_EQ(p.side_data, nullptr);
    }
}

TEST(PacketSideData, AddReplacesEntryOfSameType)
{
    MXPacket p{};
    mx_init_packet(&p);
    ASSERT_NE(mx_packet_new_side_data(&p, MX_PKT_DATA_PALETTE, 8), nullptr);
    ASSERT_NE(mx_packet_new_side_data(&p, MX_PKT_DATA_REPLAYGAIN, 8), nullptr);
    uint8_t *mine = static_cast<uint8_t *>(mx_malloc(3));
    // The old palette data is freed (ASan would report it otherwise).
    ASSERT_EQ(mx_packet_add_side_data(&p, MX_PKT_DATA_PALETTE, mine, 3), 0);
    // The count stays at 2, since the new block takes the place of the old palette entry. The
    // packet now owns mine, and the test must not free it.
    EXPECT_EQ(p.side_data_elems, 2);
    int size;
    EXPECT_EQ(mx_packet_get_side_data(&p, MX_PKT_DATA_PALETTE, &size), mine);
    EXPECT_EQ(size, 3);
    mx_packet_free_side_data(&p);
}

TEST(PacketSideData, AtMostOneEntryPerTypeAndTwentySixEntries)
{
    MXPacket p{};
    mx_init_packet(&p);
    for (int t = 0; t < MX_PKT_DATA_NB; t++)
        ASSERT_NE(mx_packet_new_side_data(&p, (MXPacketSideDataType)t, 1), nullptr) << t;
    EXPECT_EQ(p.side_data_elems, 26);
    uint8_t *extra = static_cast<uint8_t *>(mx_malloc(1));
    mxtest::LogCapture log;
    // The table is full, so an entry of a further type is refused with ERANGE, while a negative
    // type or size gives EINVAL. None of the three refusals takes ownership of extra, which is why
    // the same block can be handed over by the successful call further down.
    EXPECT_EQ(mx_packet_add_side_data(&p, (MXPacketSideDataType)26, extra, 1), MXERROR(ERANGE));
    EXPECT_EQ(mx_packet_add_side_data(&p, (MXPacketSideDataType)-1, extra, 1), MXERROR(EINVAL));
    EXPECT_EQ(mx_packet_add_side_data(&p, MX_PKT_DATA_PALETTE, extra, -1), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Invalid side data type -1"));
    // Replacing still works when full.
    EXPECT_EQ(mx_packet_add_side_data(&p, MX_PKT_DATA_PALETTE, extra, 1), 0);
    EXPECT_EQ(p.side_data_elems, 26);
    mx_packet_free_side_data(&p);
}

TEST(PacketSideData, Shrink)
{
    MXPacket p{};
    mx_init_packet(&p);
    uint8_t *d = mx_packet_new_side_data(&p, MX_PKT_DATA_NEW_EXTRADATA, 20);
    memset(d, 0xAB, 20);
    // An entry can only get smaller: 21 is over the current 20 and is refused. The three refused
    // calls come first so that they meet the entry at its full size.
    EXPECT_EQ(mx_packet_shrink_side_data(&p, MX_PKT_DATA_NEW_EXTRADATA, 21), MXERROR(ENOMEM));
    EXPECT_EQ(mx_packet_shrink_side_data(&p, MX_PKT_DATA_PALETTE, 1), MXERROR(ENOENT));
    EXPECT_EQ(mx_packet_shrink_side_data(&p, MX_PKT_DATA_NEW_EXTRADATA, -1), MXERROR(EINVAL));
    ASSERT_EQ(mx_packet_shrink_side_data(&p, MX_PKT_DATA_NEW_EXTRADATA, 5), 0);
    int size;
    // The shrink works in place, so the pointer from the first call is still good. Byte 4 is the
    // last one kept, and the zeros from byte 5 on replace the 0xAB written earlier.
    EXPECT_EQ(mx_packet_get_side_data(&p, MX_PKT_DATA_NEW_EXTRADATA, &size), d);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(d[4], 0xAB);
    for (int i = 5; i < 5 + kPad; i++)
        ASSERT_EQ(d[i], 0) << i;
    mx_packet_free_side_data(&p);
}

TEST(PacketSideData, Names)
{
    struct Case {
        // Kept as a plain int so that values outside the enumeration, such as -1 and 1000, can be
        // listed. Some values inside the range of 26 types, 8 to 10 among them, have no name
        // either and give null.
        int type;
        const char *name;
    } cases[] = {
        {0, "Palette"},
        {1, "New Extradata"},
        {2, "Param Change"},
        {7, "Audio Service Type"},
        {8, nullptr},
        {9, nullptr},
        {10, nullptr},
        {11, "Skip Samples"},
        {13, "Strings Metadata"},
        {16, "WebVTT ID"},
        {19, "MPEGTS Stream ID"},
        {23, "A53 Closed Captions"},
        {24, nullptr},
        {25, nullptr},
        {26, nullptr},
        {-1, nullptr},
        {1000, nullptr},
    };
    for (const Case &c : cases) {
        const char *got = mx_packet_side_data_name((MXPacketSideDataType)c.type);
        if (c.name)
            EXPECT_STREQ(got, c.name) << c.type;
        else
            EXPECT_EQ(got, nullptr) << c.type;
    }
}

// --- merged trailer ---------------------------------------------------------------

void put_be32(std::vector<uint8_t> &v, uint32_t x)
{
    // Appends the most significant byte first, so 3 becomes 0, 0, 0, 3. The counter must be
    // signed: it ends the loop by going from 0 to -8.
    for (int s = 24; s >= 0; s -= 8)
        v.push_back((uint8_t)(x >> s));
}

// The eight bytes that end a merged payload. They are written out here, so the expected layout and
// the hand-made trailers do not depend on the library's own writer.
const uint8_t kMarker[8] = {0x8C, 0x4D, 0x9D, 0x10, 0x8E, 0x25, 0xE9, 0xFE};

void put_marker(std::vector<uint8_t> &v) { v.insert(v.end(), kMarker, kMarker + 8); }

TEST(PacketMerge, WritesTheDocumentedLayout)
{
    MXPacket p{};
    ASSERT_EQ(mx_new_packet(&p, 3), 0);
    memcpy(p.data, "abc", 3);
    uint8_t *e0 = mx_packet_new_side_data(&p, MX_PKT_DATA_NEW_EXTRADATA, 2);
    memcpy(e0, "XY", 2);
    uint8_t *e1 = mx_packet_new_side_data(&p, MX_PKT_DATA_SKIP_SAMPLES, 3);
    memcpy(e1, "\x01\x02\x03", 3);

    // Returns 1 when something was merged and 0 when there was no side data. Here the payload
    // grows from 3 to 26 bytes: 3 + 5 for the second entry, 2 + 5 for the first and 8 for the
    // marker.
    ASSERT_EQ(mx_packet_merge_side_data(&p), 1);
    // payload, then entries last to first, each with BE size and type; the
    // first trailer written carries bit 7; then the marker.
    std::vector<uint8_t> want = {'a', 'b', 'c', 1, 2, 3};
    put_be32(want, 3);
    // Type 11 with bit 7 set gives 0x8B. A reader goes backwards from the marker, so this entry,
    // written first, is the last one it meets, and the bit tells it to stop there.
    want.push_back(11 | 0x80);
    want.push_back('X');
    want.push_back('Y');
    put_be32(want, 2);
    want.push_back(1);
    put_marker(want);
    EXPECT_EQ(bytes_of(&p), want);
    EXPECT_TRUE(padding_is_zero(&p));
    EXPECT_EQ(p.side_data_elems, 0);
    EXPECT_EQ(p.side_data, nullptr);
    mx_packet_unref(&p);

    MXPacket none{};
    ASSERT_EQ(mx_new_packet(&none, 3), 0);
    EXPECT_EQ(mx_packet_merge_side_data(&none), 0);
    EXPECT_EQ(none.size, 3);
    mx_packet_unref(&none);
}

TEST(PacketMerge, SplitRestoresEntriesInOrder)
{
    struct Entry {
        MXPacketSideDataType type;
        int size;
    };
    // Covers a large entry, an entry of size 0 between others, and types that are not in ascending
    // order. Entries have to come back in the order they were added and not sorted by type.
    const std::vector<std::vector<Entry>> sets = {
        {{MX_PKT_DATA_PALETTE, 1024}},
        {{MX_PKT_DATA_SKIP_SAMPLES, 10}, {MX_PKT_DATA_NEW_EXTRADATA, 0}, {MX_PKT_DATA_A53_CC, 7}},
        {{MX_PKT_DATA_ENCRYPTION_INFO, 3}, {MX_PKT_DATA_PALETTE, 2}},
    };
    for (int payload : {0, 1, 100}) {
        for (const auto &set : sets) {
            SCOPED_TRACE(testing::Message() << "payload " << payload << ", " << set.size()
                                            << " entries");
            MXPacket p{};
            ASSERT_EQ(mx_new_packet(&p, payload), 0);
            fill(p.data, payload, 1);
            for (size_t i = 0; i < set.size(); i++)
                fill(mx_packet_new_side_data(&p, set[i].type, set[i].size), set[i].size,
                     (uint8_t)(40 * i));
            // Merging writes the entries last to first and splitting reads them from the back, so
            // the two reversals cancel out and the original order returns.
            ASSERT_EQ(mx_packet_merge_side_data(&p), 1);
            ASSERT_EQ(mx_packet_split_side_data(&p), 1);
            EXPECT_EQ(p.size, payload);
            EXPECT_TRUE(filled(p.data, payload, 1));
            EXPECT_TRUE(padding_is_zero(&p));
            ASSERT_EQ(p.side_data_elems, (int)set.size());
            for (size_t i = 0; i < set.size(); i++) {
                const MXPacketSideData &sd = p.side_data[i];
                EXPECT_EQ(sd.type, set[i].type);
                ASSERT_EQ(sd.size, set[i].size);
                EXPECT_TRUE(filled(sd.data, sd.size, (uint8_t)(40 * i)));
                for (int k = 0; k < kPad; k++)
                    ASSERT_EQ(sd.data[sd.size + k], 0);
            }
            // A packet that has side data is not split again.
            EXPECT_EQ(mx_packet_split_side_data(&p), 0);
            mx_packet_unref(&p);
        }
    }
}

// Packets whose last bytes look like a trailer but are not one.
TEST(PacketMerge, SplitOfMalformedTrailers)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int expect;
        int entries; // on success
    };
    std::vector<Case> cases;
    {
        std::vector<uint8_t> v(20, 0x11);
        cases.push_back({"no marker", v, 0, 0});
    }
    {
        std::vector<uint8_t> v;
        put_be32(v, 0);
        v.push_back(0x80);
        // Adds only seven marker bytes, for 4 + 1 + 7 = 12 in total. The smallest trailer takes
        // 13: a size, a type byte and the full marker, as in the next case.
        v.insert(v.end(), kMarker, kMarker + 7);
        cases.push_back({"12 bytes, too short", v, 0, 0});
    }
    {
        std::vector<uint8_t> v;
        put_be32(v, 0);
        v.push_back(0x80 | 5);
        put_marker(v);
        cases.push_back({"13 bytes: one empty entry, empty payload", v, 1, 1});
    }
    {
        std::vector<uint8_t> v = {'x', 'x'};
        put_be32(v, 100);
        v.push_back(0x81);
        put_marker(v);
        cases.push_back({"size beyond the payload", v, 0, 0});
    }
    // Each entry takes its size plus 5 bytes for the size field and type. INT_MAX - 4 plus 5 is
    // already one more than an int can hold, so the size has to be refused before that sum is
    // formed.
    for (uint32_t huge : {(uint32_t)INT_MAX - 4, UINT32_MAX}) {
        std::vector<uint8_t> v(32, 0);
        put_be32(v, huge);
        v.push_back(0x81);
        put_marker(v);
        cases.push_back({"size above INT_MAX - 5", v, 0, 0});
    }
    {
        std::vector<uint8_t> v;
        // Two empty entries take 10 bytes, and neither has bit 7 set. The backward walk reaches
        // the start of the packet without finding an end, so the bytes count as ordinary payload.
        put_be32(v, 0);
        v.push_back(1);
        put_be32(v, 0);
        v.push_back(1);
        put_marker(v);
        cases.push_back({"no first-entry bit: walks off the front", v, 0, 0});
    }
    {
        std::vector<uint8_t> v = {'a', 'b', 'c'};
        put_be32(v, 2);
        v.push_back(0x81);
        // The entry next to the marker claims 4 data bytes, which takes in the end of the trailer
        // before it. Only 4 bytes remain in front, too few for another 5-byte trailer, so the walk
        // fails.
        put_be32(v, 4);
        v.push_back(2);
        put_marker(v);
        cases.push_back({"inner entry larger than the bytes before it", v, 0, 0});
    }
    for (int n : {26, 27}) {
        std::vector<uint8_t> v;
        for (int i = 0; i < n; i++) {
            put_be32(v, 0);
            // Entry 0 is farthest from the marker and so carries the end bit. The remainder keeps
            // the type within 0 to 25: in the 27-entry case the last one has type 0 again, and the
            // split fails with ERANGE because of the count.
            v.push_back((uint8_t)((i == 0 ? 0x80 : 0) | (i % 26)));
        }
        put_marker(v);
        cases.push_back({n == 26 ? "26 entries" : "27 entries", v, n == 26 ? 1 : MXERROR(ERANGE),
                         n});
    }

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MXPacket p{};
        ASSERT_EQ(mx_new_packet(&p, (int)c.bytes.size()), 0);
        memcpy(p.data, c.bytes.data(), c.bytes.size());
        MXBufferRef *buf = p.buf;
        EXPECT_EQ(mx_packet_split_side_data(&p), c.expect);
        if (c.expect == 1) {
            EXPECT_EQ(p.side_data_elems, c.entries);
            EXPECT_TRUE(padding_is_zero(&p));
        } else {
            // Whether the bytes are no trailer, result 0, or hold too many entries, ERANGE, the
            // packet must come out as it went in: same buffer reference, same bytes and no side
            // data left from a partial split.
            EXPECT_EQ(p.buf, buf);
            EXPECT_EQ(bytes_of(&p), c.bytes);
            EXPECT_EQ(p.side_data, nullptr);
            EXPECT_EQ(p.side_data_elems, 0);
        }
        mx_packet_unref(&p);
    }
}

TEST(PacketMerge, SplitNeverWritesIntoSharedOrForeignPayloads)
{
    MXPacket p{};
    ASSERT_EQ(mx_new_packet(&p, 10), 0);
    fill(p.data, 10, 2);
    fill(mx_packet_new_side_data(&p, MX_PKT_DATA_PALETTE, 6), 6, 80);
    ASSERT_EQ(mx_packet_merge_side_data(&p), 1);
    const std::vector<uint8_t> merged = bytes_of(&p);

    // Shared with another packet.
    MXPacket q{};
    ASSERT_EQ(mx_packet_ref(&q, &p), 0);
    // The split shortens q to 10 bytes and zeroes the padding after them. In the shared buffer
    // that is where p still has its merged trailer, so q must move to its own copy first.
    ASSERT_EQ(mx_packet_split_side_data(&q), 1);
    EXPECT_EQ(q.size, 10);
    EXPECT_TRUE(padding_is_zero(&q));
    EXPECT_EQ(bytes_of(&p), merged);
    mx_packet_unref(&q);

    // Caller memory (not reference-counted).
    std::vector<uint8_t> mem(merged);
    // Adds room for the padding behind the merged bytes, since packet data is expected to have it
    // even when the caller owns the memory.
    mem.resize(merged.size() + kPad);
    MXPacket r{};
    mx_init_packet(&r);
    r.data = mem.data();
    r.size = (int)merged.size();
    ASSERT_EQ(mx_packet_split_side_data(&r), 1);
    EXPECT_NE(r.data, mem.data());
    EXPECT_TRUE(filled(r.data, 10, 2));
    EXPECT_TRUE(padding_is_zero(&r));
    // Compares the caller's memory with the snapshot, trailer included. A split done in place
    // would have zeroed bytes from position 10 on.
    EXPECT_TRUE(std::equal(merged.begin(), merged.end(), mem.begin()));
    mx_packet_unref(&r);
    mx_packet_unref(&p);
}

// --- packed dictionaries -------------------------------------------------------------

TEST(PacketDictionary, PackConcatenatesPairsInOrder)
{
    MXDictionary *d = nullptr;
    ASSERT_EQ(mx_dict_set(&d, "a", "1", 0), 0);
    ASSERT_EQ(mx_dict_set(&d, "title", "", 0), 0);
    ASSERT_EQ(mx_dict_set(&d, "bb", "xyz", 0), 0);
    int size = -1;
    uint8_t *packed = mx_packet_pack_dictionary(d, &size);
    // The octal escape takes at most three digits, so \0001 is a NUL followed by the character 1.
    // The literal's own final NUL serves as the end of the last value, which is why sizeof gives
    // the full packed size: 4 + 7 + 7 = 18 bytes.
    const char want[] = "a\0001\0title\0\0bb\0xyz";
    ASSERT_EQ(size, (int)sizeof(want));
    EXPECT_EQ(memcmp(packed, want, sizeof(want)), 0);

    MXDictionary *back = nullptr;
    ASSERT_EQ(mx_packet_unpack_dictionary(packed, size, &back), 0);
    ASSERT_EQ(mx_dict_count(back), 3);
    EXPECT_STREQ(mx_dict_get(back, "a", nullptr, 0)->value, "1");
    EXPECT_STREQ(mx_dict_get(back, "title", nullptr, 0)->value, "");
    EXPECT_STREQ(mx_dict_get(back, "bb", nullptr, 0)->value, "xyz");
    mx_free(packed);
    mx_dict_free(&back);
    mx_dict_free(&d);

    size = -1;
    // Having no dictionary gives a null result and a size of 0. Setting size to -1 first shows
    // that the call writes it.
    EXPECT_EQ(mx_packet_pack_dictionary(nullptr, &size), nullptr);
    EXPECT_EQ(size, 0);
}

TEST(PacketDictionary, Unpack)
{
    struct Case {
        const char *what;
        // The strings are built with an explicit length, as the constructor without one would stop
        // at the first NUL. Two pairs, for example, take 4 + 5 + 6 = 15 bytes.
        std::string bytes;
        int expect;
        int count; // entries set
    } cases[] = {
        {"one pair", std::string("k\0v\0", 4), 0, 1},
        {"two pairs", std::string("k\0v\0key2\0value\0", 15), 0, 2},
        {"no final NUL", std::string("k\0v", 3), MXERROR_INVALIDDATA, 0},
        {"empty key", std::string("\0v\0", 3), MXERROR_INVALIDDATA, 0},
        {"value missing", std::string("k\0", 2), MXERROR_INVALIDDATA, 0},
        {"good pair, then empty key", std::string("k\0v\0\0w\0", 7), MXERROR_INVALIDDATA, 1},
        {"a lone NUL", std::string("\0", 1), MXERROR_INVALIDDATA, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MXDictionary *d = nullptr;
        EXPECT_EQ(mx_packet_unpack_dictionary(
                      reinterpret_cast<const uint8_t *>(c.bytes.data()), (int)c.bytes.size(), &d),
                  c.expect);
        // Pairs read before the fault stay in the dictionary: the row with a good pair and then an
        // empty key returns an error but leaves one entry. The caller must therefore free the
        // dictionary after a failure as well.
        EXPECT_EQ(mx_dict_count(d), c.count);
        if (c.count) {
            EXPECT_STREQ(mx_dict_get(d, "k", nullptr, 0)->value, "v");
        }
        mx_dict_free(&d);
    }
    MXDictionary *d = nullptr;
    const uint8_t one[] = {'k', 0, 'v', 0};
    // Missing data, a size of 0 or no dictionary to fill count as nothing to do and not as errors.
    // The dictionary pointer stays null, so there is nothing to free.
    EXPECT_EQ(mx_packet_unpack_dictionary(nullptr, 4, &d), 0);
    EXPECT_EQ(mx_packet_unpack_dictionary(one, 0, &d), 0);
    EXPECT_EQ(mx_packet_unpack_dictionary(one, 4, nullptr), 0);
    EXPECT_EQ(d, nullptr);
}

// --- earlier interface -------------------------------------------------------------------

TEST(PacketLegacy, DupCopyAndFree)
{
    std::vector<uint8_t> mem(12 + kPad);
    fill(mem.data(), 12, 6);
    MXPacket p{};
    mx_init_packet(&p);
    p.data = mem.data();
    p.size = 12;
    uint8_t *sd = mx_packet_new_side_data(&p, MX_PKT_DATA_PALETTE, 4);
    ASSERT_EQ(mx_dup_packet(&p), 0);
    ASSERT_NE(p.buf, nullptr);
    EXPECT_NE(p.data, mem.data());
    EXPECT_TRUE(filled(p.data, 12, 6));
    EXPECT_TRUE(padding_is_zero(&p));
    EXPECT_EQ(p.side_data[0].data, sd); // side data untouched
    ASSERT_EQ(mx_dup_packet(&p), 0);    // already reference-counted: no-op

    MXPacket c{};
    ASSERT_EQ(mx_copy_packet(&c, &p), 0);
    EXPECT_EQ(c.buf->buffer, p.buf->buffer);
    EXPECT_EQ(c.data, p.data);
    ASSERT_EQ(c.side_data_elems, 1);
    // The copy shares the payload buffer but has its own side data table and its own entries, so
    // each of the two packets can be freed alone.
    EXPECT_NE(c.side_data, p.side_data);
    EXPECT_NE(c.side_data[0].data, sd);

    // A field copy shares the side data; copying it gives dst its own.
    MXPacket f = c;
    ASSERT_EQ(mx_copy_packet_side_data(&f, &c), 0);
    EXPECT_NE(f.side_data, c.side_data);
    EXPECT_NE(f.side_data[0].data, c.side_data[0].data);
    // The field copy took over the buf pointer without counting a reference. Clearing it keeps the
    // next call from dropping the reference that belongs to c, while the side data copied for f is
    // still freed.
    f.buf = nullptr;
    mx_free_packet(&f);

    mx_free_packet(&c);
    EXPECT_EQ(c.buf, nullptr);
    EXPECT_EQ(c.data, nullptr);
    EXPECT_EQ(c.size, 0);
    EXPECT_EQ(c.side_data_elems, 0);
    mx_free_packet(nullptr);
    mx_packet_unref(&p);
}

// --- allocation failures ------------------------------------------------------------------

// Every path either succeeds or reports the failure with its packet blank or
// unchanged; ASan reports any leak at exit.
TEST(PacketAllocFailure, EveryPathFailsCleanly)
{
    // The steps inside must accept a null or negative result at each point where memory is needed,
    // and must still release what they hold. That is why they use EXPECT and plain conditions and
    // go on after a failure where they can.
    int made = mxtest::for_each_alloc_failure([] {
        MXPacket *p = mx_packet_alloc();
        if (!p)
            return;
        if (mx_new_packet(p, 40) < 0) {
            mx_packet_free(&p);
            return;
        }
        fill(p->data, 40, 1);
        uint8_t *sd = mx_packet_new_side_data(p, MX_PKT_DATA_SKIP_SAMPLES, 10);
        if (sd)
            fill(sd, 10, 2);
        mx_packet_new_side_data(p, MX_PKT_DATA_PALETTE, 5);
        // May be less than 2, since either side data call can fail. Later checks compare with this
        // number and not with a fixed count.
        const int entries = p->side_data_elems;

        MXPacket *c = mx_packet_clone(p);
        if (c) {
            EXPECT_EQ(c->side_data_elems, entries);
            // A clone that could not grow must still have its 40 bytes. It is freed in the same
            // way in both cases.
            if (mx_grow_packet(c, 1000) < 0)
                EXPECT_EQ(c->size, 40);
            else
                EXPECT_TRUE(padding_is_zero(c));
            mx_packet_free(&c);
        }
        MXPacket r{};
        mx_init_packet(&r);
        if (mx_packet_ref(&r, p) < 0) {
            EXPECT_EQ(r.side_data_elems, 0);
            EXPECT_EQ(r.buf, nullptr);
        } else if (mx_packet_make_writable(&r) < 0) {
            // When no private copy can be made, the packet must still hold its reference to the
            // shared buffer and not be left without one.
            EXPECT_EQ(r.buf->buffer, p->buf->buffer);
        }
        mx_packet_unref(&r);

        MXPacket legacy{};
        if (mx_copy_packet(&legacy, p) < 0) {
            EXPECT_EQ(legacy.buf, nullptr);
        }
        mx_packet_unref(&legacy);

        int merged = mx_packet_merge_side_data(p);
        if (merged < 0) {
            // A failed merge keeps the side data where it was. It may not free the entries before
            // the merged payload exists.
            EXPECT_EQ(p->side_data_elems, entries);
        } else if (merged == 1) {
            const std::vector<uint8_t> before = bytes_of(p);
            int split = mx_packet_split_side_data(p);
            if (split < 0) {
                // A failed split leaves the payload merged, trailer included, with no entries set.
                // The data is still complete, so the call could be made again later.
                EXPECT_EQ(bytes_of(p), before);
                EXPECT_EQ(p->side_data_elems, 0);
            } else {
                EXPECT_EQ(split, 1);
                EXPECT_EQ(p->size, 40);
                EXPECT_EQ(p->side_data_elems, entries);
            }
        }

        MXDictionary *d = nullptr;
        if (mx_dict_set(&d, "key", "value", 0) == 0) {
            int size;
            uint8_t *packed = mx_packet_pack_dictionary(d, &size);
            MXDictionary *back = nullptr;
            if (packed && mx_packet_unpack_dictionary(packed, size, &back) == 0) {
                EXPECT_EQ(mx_dict_count(back), 1);
            }
            // Also reached when packing failed and packed is null, and back may be null as well,
            // so both release calls have to accept that.
            mx_free(packed);
            mx_dict_free(&back);
        }
        mx_dict_free(&d);
        mx_packet_free(&p);
    });
    // Guards the test itself: a small number would mean that the steps ended early and most paths
    // were never tried.
    EXPECT_GT(made, 20);
}

}  // namespace
