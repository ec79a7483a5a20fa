#!/usr/bin/env python3
"""Makes damaged transport streams from good ones (188-byte packets).

  ts_damage.py truncate SRC DST PID EXTRA         cut EXTRA bytes into the third packet of the
                                                  payload unit of PID (of three or more packets)
                                                  that starts nearest to two thirds of the file
  ts_damage.py garbage SRC DST AFTER:N ...        insert N bytes without 0x47 after packet AFTER
  ts_damage.py lose SRC DST PID NTH               drop the NTH (0-based) packet of PID that does
                                                  not start a payload unit, inside the longest unit
  ts_damage.py badcrc SRC DST PID first|all       flip a CRC bit of the first or of every section
                                                  that starts in a packet of PID
  ts_damage.py move SRC DST AT                    before packet AT, a new PAT adds program 2 on PMT
                                                  PID 0x65 that takes over the audio PID 0x67 from
                                                  program 1 (whose PMT is re-sent without it)
"""
import random
import sys

SIZE = 188


def crc32_mpeg2(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def packets(data):
    if len(data) % SIZE:
        raise SystemExit("input is not a whole number of 188-byte packets")
    return [bytearray(data[i:i + SIZE]) for i in range(0, len(data), SIZE)]


def pid_of(p):
    return ((p[1] & 0x1F) << 8) | p[2]


def payload_start(p):
    afc = (p[3] >> 4) & 3
    if not afc & 1:
        return None
    off = 4
    if afc & 2:
        off += 1 + p[4]
    return off if off < SIZE else None


def section_packet(pid, cc, section):
    body = bytes([0]) + section  # pointer field 0
    if len(body) > SIZE - 4:
        raise SystemExit("section too long for one packet")
    p = bytes([0x47, 0x40 | (pid >> 8), pid & 0xFF, 0x10 | (cc & 15)]) + body
    return bytearray(p + b"\xff" * (SIZE - len(p)))


def section(table_id, ext_id, version, body):
    length = 5 + len(body) + 4
    head = bytes([table_id, 0xB0 | (length >> 8), length & 0xFF, ext_id >> 8, ext_id & 0xFF,
                  0xC1 | (version << 1), 0, 0])
    s = head + body
    crc = crc32_mpeg2(s)
    return s + crc.to_bytes(4, "big")


def pat(ts_id, version, programs):
    body = b"".join(bytes([n >> 8, n & 0xFF, 0xE0 | (pid >> 8), pid & 0xFF]) for n, pid in programs)
    return section(0x00, ts_id, version, body)


def pmt(program, version, pcr_pid, streams):
    body = bytes([0xE0 | (pcr_pid >> 8), pcr_pid & 0xFF, 0xF0, 0x00])
    for stype, pid in streams:
        body += bytes([stype, 0xE0 | (pid >> 8), pid & 0xFF, 0xF0, 0x00])
    return section(0x02, program, version, body)


def last_cc(pkts, pid):
    cc = 15
    for p in pkts:
        if pid_of(p) == pid:
            cc = p[3] & 15
    return cc


def main():
    cmd, src, dst = sys.argv[1], sys.argv[2], sys.argv[3]
    args = sys.argv[4:]
    data = open(src, "rb").read()
    pk = packets(data)
    out = None
    if cmd == "truncate":
        pid, extra = int(args[0], 0), int(args[1])
        units, cur = [], None
        for i, p in enumerate(pk):
            if pid_of(p) != pid:
                continue
            if p[1] & 0x40:
                cur = [i]
                units.append(cur)
            elif cur is not None:
                cur.append(i)
        target = len(pk) * 2 // 3
        unit = min((u for u in units if len(u) >= 3), key=lambda u: abs(u[0] - target))
        n = unit[2]
        out = b"".join(pk[:n]) + bytes(pk[n][:extra])
        print(n)
    elif cmd == "garbage":
        rng = random.Random(8)
        cuts = {}
        for a in args:
            after, n = a.split(":")
            cuts[int(after)] = int(n)
        parts = []
        for i, p in enumerate(pk):
            parts.append(bytes(p))
            if i in cuts:
                parts.append(bytes(rng.choice([b for b in range(256) if b != 0x47]) for _ in range(cuts[i])))
        out = b"".join(parts)
    elif cmd == "lose":
        pid, nth = int(args[0], 0), int(args[1])
        # The payload unit spanning the most packets of PID.
        best, cur = [], []
        for i, p in enumerate(pk):
            if pid_of(p) != pid:
                continue
            if p[1] & 0x40:
                cur = [i]
            elif cur:
                cur.append(i)
            if len(cur) > len(best):
                best = list(cur)
        drop = best[1 + nth]
        out = b"".join(bytes(p) for i, p in enumerate(pk) if i != drop)
        print(drop)
    elif cmd == "badcrc":
        pid, which = int(args[0], 0), args[1]
        done = 0
        for p in pk:
            if pid_of(p) != pid or not p[1] & 0x40:
                continue
            off = payload_start(p)
            start = off + 1 + p[off]
            length = ((p[start + 1] & 0x0F) << 8) | p[start + 2]
            end = start + 3 + length
            if end > SIZE:
                raise SystemExit("section spans packets")
            p[end - 1] ^= 0x01
            done += 1
            if which == "first":
                break
        out = b"".join(bytes(p) for p in pk)
        print(done)
    elif cmd == "move":
        at = int(args[0])
        head, tail = pk[:at], pk[at:]
        new = [
            section_packet(0x0000, last_cc(head, 0x0000) + 1, pat(1, 1, [(1, 0x66), (2, 0x65)])),
            section_packet(0x0066, last_cc(head, 0x0066) + 1, pmt(1, 1, 0x68, [(0x1B, 0x68)])),
            section_packet(0x0065, 0, pmt(2, 0, 0x67, [(0x0F, 0x67)])),
        ]
        out = b"".join(bytes(p) for p in head + new + tail)
    else:
        raise SystemExit(__doc__)
    open(dst, "wb").write(out)


if __name__ == "__main__":
    main()
