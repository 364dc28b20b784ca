#!/usr/bin/python3
"""Golden streams for the Flarn codec decoder.

An independent model of the codec's wire format: a bit writer for the variable-length codes, a
small stream builder, and a reference decoder that reconstructs the planes and the framebuffer
from the bits alone. Every case is printed as text for the C++ test to replay:

    case NAME
    size W H
    caps ADVERTISED MAXVERSION
    init HEX | initerror HEX
    frame HEX            (followed by: ok FBHEX CHANGED-BLOCKS | error)
    modify HEX / resize W H HEX   (followed by: ok | error)
    end
"""

import sys

MASK64 = (1 << 64) - 1

CAP_SHARED, CAP_MULTI, CAP_QM_DELTAS, CAP_MODE5, CAP_MODIFY, CAP_RESIZE, CAP_BGR = (
    0x1, 0x4, 0x8, 0x10, 0x20, 0x200, 0x800)

OP = {name: i for i, name in enumerate([
    'DCT_INTRA', 'DCT_INTER', 'DCT_BOOST', 'ICH_INTRA', 'ICH_INTER', 'MMAP_INTRA', 'MMAP_INTER',
    'MMAP_BOOST', 'SOLID', 'SOLID_BOOST', 'BLIT', 'CACHE_REPLAY_FULL', 'CACHE_REPLAY_NEXT',
    'CACHE_REPLAY_LINKED', 'CACHE_REPLAY_CCH', 'CACHE_LINK', 'CACHE_TOGGLE_BACKCOPY', 'SET_QP',
    'SET_QUANT_MATRIX', 'SET_QP_MAPPING', 'TOGGLE_FLAGS', 'SKIP_ONE', 'SKIP', 'EOF', 'DELTA'])}

ZIGZAG = [0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34,
          27, 20, 13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37,
          44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63]

NORM = [[32, 37, 34, 26, 32, 26, 34, 37], [37, 43, 39, 31, 37, 31, 39, 43],
        [34, 39, 35, 28, 34, 28, 35, 39], [26, 31, 28, 22, 26, 22, 28, 31],
        [32, 37, 34, 26, 32, 26, 34, 37], [26, 31, 28, 22, 26, 22, 28, 31],
        [34, 39, 35, 28, 34, 28, 35, 39], [37, 43, 39, 31, 37, 31, 39, 43]]


def s16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


def s8(v):
    v &= 0xFF
    return v - 0x100 if v & 0x80 else v


def clamp(v, lo=0, hi=255):
    return lo if v < lo else hi if v > hi else v


def flog2(v):
    return v.bit_length() - 1 if v > 0 else 0


class Malformed(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# Bits

class BitWriter:
    def __init__(self):
        self.bits = []

    def u(self, v, n):
        for i in range(n - 1, -1, -1):
            self.bits.append((v >> i) & 1)

    def eg(self, k, x):
        n = x + (1 << k)
        z = n.bit_length() - k - 1
        self.u(0, z)
        self.u(n, z + k + 1)

    def se(self, v):
        self.eg(0, 2 * v - 1 if v > 0 else -2 * v)

    def nz(self, v):
        self.eg(0, 2 * (v - 1) if v > 0 else -2 * v - 1)

    def er(self, k, x):
        q, r = x >> k, x & ((1 << k) - 1)
        if q < 16:
            self.u(1, q + 1)
        else:
            self.u(0, 16)
            self.eg(0, q - 16)
        self.u(r, k)

    def ter(self, k, m, x):
        d = m >> k
        if d > 16:
            self.er(k, x)
            return
        q, r = x >> k, x & ((1 << k) - 1)
        if q < d:
            self.u(1, q + 1)
        else:
            self.u(0, d)
        self.u(r, k)

    def align(self):
        while len(self.bits) % 8:
            self.bits.append(0)

    def data(self):
        self.align()
        out = bytearray()
        for i in range(0, len(self.bits), 8):
            b = 0
            for bit in self.bits[i:i + 8]:
                b = b << 1 | bit
            out.append(b)
        return bytes(out)


class BitReader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def peek(self, n):
        v = 0
        for i in range(n):
            p = self.pos + i
            bit = (self.data[p >> 3] >> (7 - (p & 7))) & 1 if (p >> 3) < len(self.data) else 0
            v = v << 1 | bit
        return v

    def u(self, n):
        v = self.peek(n)
        self.pos += n
        return v

    def eg(self, k):
        if k >= 57:
            raise Malformed('EG order')
        window = self.peek(57)
        counted = window | (1 << (56 - 28)) if k == 0 else window
        z = 57 - counted.bit_length()
        length = 2 * z + k + 1
        if length > 57:
            raise Malformed('EG code longer than the window')
        n = (window | (1 << (56 - z))) >> (57 - length)
        self.pos += length
        return n - (1 << k)

    def se(self):
        c = self.eg(0)
        return (c + 1) // 2 if c & 1 else -(c // 2)

    def nz(self):
        c = self.eg(0)
        return -((c + 1) // 2) if c & 1 else c // 2 + 1

    def er(self, k):
        window = self.peek(16)
        if window:
            q = 16 - window.bit_length()
            self.pos += q + 1
        else:
            self.pos += 16
            q = self.eg(0) + 16
        return ((q << k) + self.u(k)) & MASK64

    def ter(self, k, m):
        d = m >> k
        mm = min(d, 16)
        width = k + mm + 1
        window = self.peek(width)
        g = flog2(window)
        if g > k:
            q = k + mm - g
            r = (window >> (g - k)) & ((1 << k) - 1)
            self.pos += q + 1 + k
        elif d > 16:
            self.pos += 16
            q = self.eg(0) + 16
            r = self.u(k)
        else:
            q = d
            self.pos += d
            r = self.u(k)
        return min(m, (q << k) + r)

    def bytes_read(self):
        return (self.pos + 7) // 8


class Mtf:
    """A move-to-front list: code c selects entry c + skip while below the size, else a literal."""

    def __init__(self, size, skip=0):
        self.e = [0] * size
        self.skip = skip

    def _front(self, i, v):
        del self.e[i]
        self.e.insert(0, v)

    def decode(self, c):
        if c + self.skip < len(self.e):
            v = self.e[c + self.skip]
            self._front(c + self.skip, v)
            return v
        v = c - (len(self.e) - self.skip)
        self._front(len(self.e) - 1, v)
        return v

    def encode(self, v):
        for i in range(self.skip, len(self.e)):
            if self.e[i] == v:
                self._front(i, v)
                return i - self.skip
        self._front(len(self.e) - 1, v)
        return v + len(self.e) - self.skip


def read_run(r, st, key, remaining):
    c = r.eg(st[key] // 4)
    run = min(remaining, c)
    a = 4 * (flog2(run) + 1) if run > 0 else 0
    st[key] = (a + 3 * st[key]) // 4
    return run


def write_run(w, st, key, run):
    w.eg(st[key] // 4, run)
    a = 4 * (flog2(run) + 1) if run > 0 else 0
    st[key] = (a + 3 * st[key]) // 4


def nz_value(w):
    return w // 2 + 1 if w % 2 == 0 else -(w // 2 + 1)


def nz_code(v):
    return 2 * (v - 1) if v > 0 else -2 * v - 1


def read_level(r, st, key, delta):
    w = r.er(st[key] // 4)
    b = w.bit_length() if delta else (w + 1).bit_length()
    st[key] = (3 * st[key] + 4 * b) // 4
    return w


def write_level(w, st, key, level, delta):
    code = nz_code(level)
    w.er(st[key] // 4, code)
    b = code.bit_length() if delta else (code + 1).bit_length()
    st[key] = (3 * st[key] + 4 * b) // 4


def read_run_level(r, st, runkey, levelkey, delta):
    out = [None] * 256
    remaining = 256
    run = read_run(r, st, runkey, remaining)
    remaining -= run
    p = run
    while p <= 255:
        out[p] = read_level(r, st, levelkey, delta)
        remaining -= 1
        run = 0
        if remaining > 0:
            run = read_run(r, st, runkey, remaining)
            remaining -= run
        if p == 255:
            break
        p = p + 1 + run
    return out


def write_run_level(w, st, runkey, levelkey, levels, delta):
    """levels: 256 values, 0 where there is none."""
    positions = [i for i in range(256) if levels[i] != 0]
    remaining = 256
    first = positions[0] if positions else 256
    write_run(w, st, runkey, first)
    remaining -= first
    for n, p in enumerate(positions):
        write_level(w, st, levelkey, levels[p], delta)
        remaining -= 1
        nxt = positions[n + 1] if n + 1 < len(positions) else 256
        if remaining > 0:
            write_run(w, st, runkey, nxt - p - 1)
            remaining -= nxt - p - 1


def check_hash(planes, off, stride, psize):
    h = 5381
    for p in range(3):
        for y in range(16):
            for x in range(16):
                h = ((h * 33) & MASK64) ^ planes[p * psize + off + y * stride + x]
    h ^= (h << 3) & MASK64
    h = (h + (h >> 5)) & MASK64
    h ^= (h << 4) & MASK64
    h = (h + (h >> 17)) & MASK64
    h ^= (h << 25) & MASK64
    h = (h + (h >> 6)) & MASK64
    return h & 0xFFFFFFFF


# ---------------------------------------------------------------------------------------------
# Palette

class Palette:
    def __init__(self):
        self.colour = [[min(32 * d, 255) for d in (j // 81, (j // 9) % 9, j % 9)] for j in range(729)]
        self.glist = list(range(729))
        self.buckets = [[] for _ in range(16384)]
        for j in range(729):
            self.add(self.buckets[key(j, j, j, j)], j)
        for b in self.buckets:
            self.add(b, 40)
            self.add(b, 688)

    @staticmethod
    def add(b, cell):
        if len(b) < 16:
            b.append(cell)
        else:
            b[10] = cell

    def take(self, g):
        cell = self.glist[g]
        self.glist[g], self.glist[g // 2] = self.glist[g // 2], self.glist[g]
        return cell

    def symbol(self, k, i):
        b = self.buckets[k]
        if i < len(b):
            cell = b[i]
            b[i], b[i // 2] = b[i // 2], b[i]
            return cell
        g = i - len(b)
        if g > 728:
            raise Malformed('ICH residual out of range')
        cell = self.glist[g]
        self.add(b, cell)
        self.take(g)
        return cell


def key(t, tl, tr, l):
    h = ((31 * t) ^ (127 * tl) ^ (17 * tr)) & 0xFFFF
    h = (h + (h >> 6)) & 0xFFFF
    return (h ^ l) & 0x3FFF


def cell_of(p0, p1, p2):
    return 81 * ((p0 + 16) >> 5) + 9 * ((p1 + 16) >> 5) + ((p2 + 16) >> 5)


# ---------------------------------------------------------------------------------------------
# Transform

def transform8(c):
    E0, E1 = s16(c[0] + c[4]), s16(c[0] - c[4])
    A = s16(c[2] + (c[2] >> 2) + (c[6] >> 1))
    O = s16((c[2] >> 1) - (c[6] >> 2) - c[6])
    e0, e3, e1, e2 = s16(E0 + A), s16(E0 - A), s16(E1 + O), s16(E1 - O)
    o = s16(c[1] + c[3] + c[5])
    t = s16(c[3] + c[7] - c[5])
    s = s16(c[5] + c[7] - c[3])
    l = s16(c[1] - c[3] - c[5])
    d0 = s16(o + (o >> 2) - (o >> 4) + (t >> 2))
    d1 = s16(c[1] - 2 * c[5] - c[7] + (s >> 2) + (s >> 4))
    d2 = s16(c[1] + c[7] - 2 * c[3] - (l >> 4) - (l >> 2))
    d3 = s16((o >> 2) + (t >> 4) - (t >> 2) + c[5] - c[3] - c[7])
    return [s16(e0 + d0), s16(e1 + d1), s16(e2 + d2), s16(e3 + d3), s16(e3 - d3), s16(e2 - d2),
            s16(e1 - d1), s16(e0 - d0)]


def inverse_transform(coef):
    """coef[8u + v] -> r[y][x]."""
    first = [transform8([coef[8 * u + v] for u in range(8)]) for v in range(8)]  # first[v][x]
    r = [[0] * 8 for _ in range(8)]
    for x in range(8):
        col = transform8([first[v][x] for v in range(8)])
        for y in range(8):
            r[y][x] = col[y]
    return r


def add_residual(pred, r):
    return clamp(pred + (s16(r + 4) >> 3))


def dequant(d, v):
    """A 32-bit product kept in 16 bits."""
    return s16(_ashr32((d * v + 16) & 0xFFFFFFFF, 5))


def _ashr32(v, n):
    if v & 0x80000000:
        v -= 1 << 32
    return v >> n


def dequant_table(base, quality):
    scale = 5000 // quality if quality <= 49 else 200 - 2 * quality
    t = [0] * 64
    for u in range(8):
        for v in range(8):
            q = clamp((base[8 * v + u] * scale + 50) // 100, 1, 255)
            t[8 * u + v] = NORM[v][u] * q
    return t


# ---------------------------------------------------------------------------------------------
# Reference decoder

class SingleCache:
    """The private block cache, as far as the golden streams use it."""

    def __init__(self, n, cols, rows):
        self.n = n
        self.cols = cols
        self.block_entry = [None] * (cols * rows)
        self.next_entry = [None] * n
        self.pixels = [None] * n
        self.refcount = [0] * n
        self.hand = 0
        self.last = 0
        self.contexts = {}
        self.lru = list(range(n))
        self.lrupos = list(range(n))

    def _context(self, col, row):
        if col > 0:
            left = self.block_entry[row * self.cols + col - 1]
            if left is not None:
                return left & 0x3FFF
        return 16383

    def _move(self, e):
        b = self.lrupos[e]
        t = b // 4
        other = self.lru[t]
        self.lru[t], self.lru[b] = e, other
        self.lrupos[e], self.lrupos[other] = t, b

    def _link(self, col, row, e):
        lst = self.contexts.setdefault(self._context(col, row), [])
        if e in lst:
            p = lst.index(e)
            lst[p], lst[p // 2] = lst[p // 2], lst[p]
        elif len(lst) < 16:
            lst.append(e)
        else:
            lst[10] = e
        self.unlink(col, row)
        self.block_entry[row * self.cols + col] = e
        self.refcount[e] += 1

    def unlink(self, col, row):
        b = row * self.cols + col
        if self.block_entry[b] is not None:
            self.refcount[self.block_entry[b]] -= 1
            self.block_entry[b] = None

    def insert(self, col, row, pixels):
        victim = None
        for _ in range(self.n // 2):
            e = self.lru[self.hand]
            self.hand = self.hand + 1 if self.hand + 1 < self.n else self.n // 2
            if self.refcount[e] == 0:
                victim = e
                break
        if victim is None:
            self.unlink(col, row)
            return
        self._link(col, row, victim)
        self._move(victim)
        self.pixels[victim] = pixels
        self.next_entry[self.last] = victim
        self.last = victim

    def replay(self, e, col, row):
        if not 0 <= e < self.n:
            raise Malformed('bad replay')
        self.next_entry[self.last] = e
        self.last = e
        self._link(col, row, e)
        self._move(e)
        return self.pixels[e]

    def link(self, e, col, row):
        if not 0 <= e < self.n:
            raise Malformed('bad link')
        self._link(col, row, e)
        self._move(e)

    def cch_entry(self, col, row, position):
        lst = self.contexts.get(self._context(col, row), [])
        if position < len(lst):
            return lst[position]
        return self.lru[min(position - len(lst), self.n - 1)]


class Slice:
    def __init__(self, region, index, first_row, rows):
        self.region = region
        self.index = index
        self.first_row = first_row
        self.rows = rows
        self.cols = region.cols
        self.count = self.cols * rows
        self.height = min(region.height - first_row * 16, rows * 16)
        self.cur = 'A'
        self.persistent = set()
        self.cmds = Mtf(128)
        self.skips = Mtf(16)
        self.modes = Mtf(5, 1)
        self.mmap_masks = Mtf(8)
        self.delta_masks = Mtf(8)
        self.toggles = Mtf(16)
        self.st = {k: 0 for k in ('ichIntraRun', 'ichInterRun', 'ichInterIndex', 'mmapIntraLevel',
                                   'mmapIntraRun', 'mmapInterLevel', 'mmapInterRun', 'deltaLevel',
                                   'deltaRun', 'cbpA', 'cbpB')}
        self.mv = [0, 0]
        self.blit = [[0, 0], [0, 0], [0, 0]]
        self.last_replayed = None
        self.qp = 0
        self.qp_offset = 0
        self.mapping = None
        self.loop_off = False
        self.loop_tables = None
        self.dequant = [[[0] * 64 for _ in range(4)] for _ in range(8)]
        self.last_mode = 0
        self.last_cbp = [0, 0]
        self.cbp_lists = [list(range(4096)), list(range(4096))]
        self.dc = [[[0, 0] for _ in range(3)], [[0, 0] for _ in range(3)]]
        self.solid_colour = [0, 0, 0]
        self.solid_boost = [0, 0, 0]
        self.sub = False
        self.full_sub = False
        self.hash_blocks = False
        self.backcopy = False
        self.palette = region.palette(index)
        self.cache = None
        if region.entries:
            self.cache = SingleCache(region.entries, self.cols, rows)

    # geometry ------------------------------------------------------------------------------
    @property
    def stride(self):
        return self.region.stride

    @property
    def psize(self):
        return self.region.psize

    def planes(self, which):
        return self.region.buf[which]

    def curp(self):
        return self.planes(self.cur)

    def refp(self):
        return self.planes('B' if self.cur == 'A' else 'A')

    def off(self, x, y):
        """Region plane offset of block (x, y) of this slice."""
        return ((self.first_row + y) * 16) * self.stride + x * 16

    def ref_off(self, mv):
        o = (self.y * 16 + self.first_row * 16 + mv[1]) * self.stride + self.x * 16 + mv[0]
        last = ((self.cols - 1) + (self.region.rows - 1) * self.stride) * 16
        return last if o < 0 or o > last else o

    def get(self, planes, off, p, x, y):
        return planes[p * self.psize + off + y * self.stride + x]

    def put(self, planes, off, p, x, y, v):
        planes[p * self.psize + off + y * self.stride + x] = v

    def copy_block(self, src, soff, dst, doff):
        for p in range(3):
            for y in range(16):
                a = p * self.psize + soff + y * self.stride
                b = p * self.psize + doff + y * self.stride
                dst[b:b + 16] = src[a:a + 16]

    # frame ---------------------------------------------------------------------------------
    def decode(self, data, changed):
        self.r = BitReader(data)
        self.changed = changed
        self.refresh = set()
        self.blk = self.x = self.y = 0
        self.eof = False
        if data:
            self.stream(True)
            while self.region.caps & CAP_MULTI and self.r.bytes_read() < len(data):
                self.r.pos = self.r.bytes_read() * 8
                self.blk = self.x = self.y = 0
                self.eof = False
                self.stream(False)
            if self.r.pos > 8 * len(data):
                raise Malformed('stream runs past its data')
            for b in self.refresh:
                self.convert(b)
            self.persistent = set(b for b in changed_blocks_of(self, changed))
        else:
            for b in sorted(self.persistent):
                self.lazy(b)
            self.persistent = set()
        self.cur = 'B' if self.cur == 'A' else 'A'

    def lazy(self, b):
        if b in self.persistent:
            o = self.off(b % self.cols, b // self.cols)
            self.copy_block(self.refp(), o, self.curp(), o)

    def mark(self, b):
        self.changed.add((self.first_row + b // self.cols) * self.cols + b % self.cols)

    def stream(self, lazy):
        while not self.eof and self.blk < self.count:
            start = self.blk
            end = self.blk
            row = self.y
            while self.blk < self.count:
                self.word = self.read_word()
                before = self.blk
                moved = self.command(self.word)
                if moved:
                    end = before
                    break
                end = self.blk
                if self.y != row:
                    break
            for b in range(start, end):
                self.convert(b)
                self.mark(b)
            if lazy:
                for b in range(end, self.blk):
                    self.lazy(b)
        while not self.eof:
            w = self.read_word()
            op = w >> 6
            if op == OP['EOF']:
                self.eof = True
            elif op == OP['CACHE_TOGGLE_BACKCOPY'] and self.backcopy:
                self.backcopy = False
            else:
                raise Malformed('bad trailing cmd')

    def read_word(self):
        w = self.cmds.decode(self.r.eg(0))
        if w > 4095 or (w >> 6) > 24:
            raise Malformed('bad command word')
        return w

    def convert(self, b):
        x0, y0 = b % self.cols, b // self.cols
        fb = self.region.fb
        planes = self.curp()
        o = self.off(x0, y0)
        for y in range(min(16, self.height - y0 * 16)):
            for x in range(min(16, self.region.width - x0 * 16)):
                p0 = self.get(planes, o, 0, x, y)
                p1 = self.get(planes, o, 1, x, y)
                p2 = self.get(planes, o, 2, x, y)
                if self.region.caps & CAP_BGR:
                    bgr = (p0, p1, p2)
                else:
                    co, cg = p1 - 128, p2 - 128
                    t = p0 - cg
                    bgr = (clamp(t - co), clamp(p0 + cg), clamp(t + co))
                at = (((self.first_row + y0) * 16 + y) * self.region.width + x0 * 16 + x) * 4
                fb[at:at + 4] = bytes((bgr[0], bgr[1], bgr[2], 0))

    def complete(self, cache_flag):
        if self.cache:
            if not cache_flag:
                self.cache.unlink(self.x, self.y)
            else:
                o = self.off(self.x, self.y)
                pixels = self.block_pixels(self.curp(), o)
                # Back-copy refreshes a linked block's entry in place.
                e = self.cache.block_entry[self.y * self.cols + self.x]
                if self.backcopy and e is not None:
                    self.cache.pixels[e] = pixels
                else:
                    self.cache.insert(self.x, self.y, pixels)
        self.check_words()
        self.advance()

    def block_pixels(self, planes, o):
        return [self.get(planes, o, p, x, y) for p in range(3) for y in range(16) for x in range(16)]

    def check_words(self):
        if self.hash_blocks:
            sent = self.r.u(32)
            if sent != check_hash(self.curp(), self.off(self.x, self.y), self.stride, self.psize):
                raise Malformed('mismatched checkhash')
            if self.cache:
                if self.r.u(32) != self.cache.hand:
                    raise Malformed('mismatched ccursor')

    def advance(self):
        self.blk += 1
        self.x += 1
        if self.x == self.cols:
            self.x = 0
            self.y += 1

    def read_mv(self, mv):
        mv[0] += self.r.se()
        mv[1] += self.r.se()

    def need_mapping(self):
        if self.mapping is None or not 1 <= self.qp <= 8:
            raise Malformed('needs a QP mapping')
        return self.mapping[self.qp - 1]

    # commands ------------------------------------------------------------------------------
    def command(self, w):
        op, flags = w >> 6, w & 63
        name = [k for k, v in OP.items() if v == op][0]
        if name == 'SKIP':
            c = self.skips.decode(self.r.eg(0))
            if c >= self.count or self.blk + c + 1 > self.count:
                raise Malformed('skip past the end')
            self.blk += c + 1
            self.x, self.y = self.blk % self.cols, self.blk // self.cols
            return True
        if name == 'EOF':
            self.eof = True
            self.blk = self.count
            return True
        getattr(self, 'do_' + name.lower())(flags)
        return False

    def do_set_qp(self, flags):
        q = self.qp + self.r.nz()
        if not 1 <= q <= 8:
            raise Malformed('qp')
        self.qp = q

    def do_set_qp_mapping(self, flags):
        orders = [4, 3, 3, 2, 2, 2, 2, 2, 2]
        mapping = []
        for m in range(8):
            vals = [self.r.eg(k) for k in orders]
            if not 1 <= vals[0] <= 100 or max(vals[3:]) > 15:
                raise Malformed('mapping')
            vals[1] &= 255
            vals[2] &= 255
            mapping.append(vals)
        self.mapping = mapping
        self.loop_tables = ([m[1] for m in mapping], [m[2] for m in mapping])

    def do_set_quant_matrix(self, flags):
        first, last = self.r.eg(2), self.r.eg(2)
        if not 1 <= first <= last <= 8 or self.mapping is None:
            raise Malformed('quant matrix')
        r = self.r
        if self.region.caps & CAP_QM_DELTAS:
            def deltas():
                b = [r.eg(5)]
                for _ in range(63):
                    b.append(b[-1] + r.se())
                return b

            def derived(src):
                b = list(src)
                c = r.eg(0)
                if 1 <= c <= 64:
                    for i in range(c - 1, 64):
                        b[i] = src[i] + r.se()
                return b
            b0 = deltas()
            b2 = deltas()
            b1 = derived(b0)
            b3 = derived(b2)
        else:
            b0, b2, b1, b3 = ([r.eg(5) for _ in range(64)] for _ in range(4))
        bases = [[clamp(v) for v in b] for b in (b0, b1, b2, b3)]  # intra/inter luma, chroma
        for m in range(first, last + 1):
            q = self.mapping[m - 1][0]
            self.dequant[m - 1] = [dequant_table(b, q) for b in bases]

    def do_toggle_flags(self, flags):
        if flags & 8:
            sel = self.toggles.decode(self.r.eg(0))
            if sel > 4:
                raise Malformed('selector')
            if sel == 0:
                self.sub = not self.sub
            elif sel == 1:
                self.hash_blocks = not self.hash_blocks
            elif sel == 3:
                self.full_sub = not self.full_sub
            elif sel == 4:
                self.loop_off = not self.loop_off
            return
        if flags & 1:
            self.sub = not self.sub
        if flags & 2:
            self.hash_blocks = not self.hash_blocks

    def loop_strength(self, intra, qp):
        if self.loop_off or self.loop_tables is None:
            return 0
        return self.loop_tables[0 if intra else 1][qp - 1]

    def cbp(self, which):
        key = 'cbpA' if which == 0 else 'cbpB'
        n = self.r.eg(self.st[key] // 4)
        if n >= 4096:
            raise Malformed('cbp')
        lst = self.cbp_lists[which]
        v = lst[n]
        if n > 0:
            m = n - 1 if n < 16 else n - n // 16
            lst[n], lst[m] = lst[m], lst[n]
        a = 4 * (flog2(n) + 1) if n > 0 else 0
        self.st[key] = (a + 3 * self.st[key]) // 4
        return v

    def coef_block(self, rec, table):
        r = self.r
        coef = [0] * 64
        rec[0] = s16(rec[0] + r.se())
        coef[0] = dequant(table[0], rec[0])
        m = r.ter(flog2(rec[1] | 1), 63)
        rec[1] = (m + 3 * rec[1]) // 4
        if m == 0:
            return coef
        z = 0 if m == 63 else r.ter(flog2(min(m, 63 - m)), 63 - m)
        levels = [0] * m
        w = 0
        for i in range(m - 1, -1, -1):
            levels[i] = r.er(w) + 1
            w = (w + levels[i].bit_length()) // 2
        neg = [False] * m
        for i in range(m - 1, -1, -1):
            neg[i] = r.u(1) == 1
        runs = [0] * m
        mm, zz = m, z
        while zz > 0:
            k = max(0, flog2(mm) - flog2(zz + 1) - 1)
            xx = r.ter(k, mm - 1) + 1
            j = mm - xx
            if j == 0:
                runs[0] = zz
                break
            if zz == 1:
                runs[j] = 1
                break
            k2 = max(0, zz.bit_length() - flog2(j + 1))
            runs[j] = r.ter(k2, zz - 1) + 1
            zz -= runs[j]
            mm = j
        s = 1
        for i in range(m):
            s += runs[i]
            p = ZIGZAG[s]
            coef[p] = dequant(table[p], -levels[i] if neg[i] else levels[i])
            s += 1
        return coef

    def planes_dct(self, cbp, intra, zero_mv, recs, tables):
        S = 3 if not self.sub else (1 if not self.full_sub else 0)
        bit = 0
        planes = self.curp()
        o = self.off(self.x, self.y)
        for p in range(3):
            table = tables[0] if p == 0 else tables[1]
            if p < S:
                for sub in range(4):
                    if (cbp >> bit) & 1:
                        res = inverse_transform(self.coef_block(recs[p], table))
                        ox, oy = (sub & 1) * 8, (sub >> 1) * 8
                        for y in range(8):
                            for x in range(8):
                                v = self.get(planes, o, p, ox + x, oy + y)
                                self.put(planes, o, p, ox + x, oy + y, add_residual(v, res[y][x]))
                    bit += 1
                continue
            coded = (cbp >> bit) & 1
            bit += 1
            if not coded and not intra and zero_mv:
                continue
            small = [[(self.get(planes, o, p, 2 * x, 2 * y) + self.get(planes, o, p, 2 * x + 1, 2 * y)
                       + self.get(planes, o, p, 2 * x, 2 * y + 1)
                       + self.get(planes, o, p, 2 * x + 1, 2 * y + 1) + 2) >> 2 for x in range(8)]
                     for y in range(8)]
            if coded:
                res = inverse_transform(self.coef_block(recs[p], table))
                small = [[add_residual(small[y][x], res[y][x]) for x in range(8)] for y in range(8)]
            for y in range(16):
                for x in range(16):
                    self.put(planes, o, p, x, y, small[y // 2][x // 2])

    def loop_filter(self, a):
        a &= 255
        if a == 0:
            return
        if self.x > 0:
            self.changed.add((self.first_row + self.y) * self.cols + self.x - 1)
            self.refresh.add(self.y * self.cols + self.x - 1)
        if self.y > 0:
            self.changed.add((self.first_row + self.y - 1) * self.cols + self.x)
            self.refresh.add((self.y - 1) * self.cols + self.x)
        planes = self.curp()
        o = self.off(self.x, self.y)
        st = self.stride

        def edge(base, step):
            p1, p0, q0, q1 = planes[base - 2 * step], planes[base - step], planes[base], planes[base + step]
            d = 4 * (q0 - p0) + (p1 - q1)
            m = abs(d) >> 3
            c = min(m, max(0, a - m))
            if d >= 0:
                planes[base - step], planes[base] = clamp(p0 + c), clamp(q0 - c)
            else:
                planes[base - step], planes[base] = clamp(p0 - c), clamp(q0 + c)
        for i in range(16):
            edge(o + 8 * st + i, st)
        if self.y > 0:
            for p in range(3):
                for i in range(16):
                    edge(p * self.psize + o + i, st)
        for i in range(16):
            edge(o + i * st + 8, 1)
        if self.x > 0:
            for p in range(3):
                for i in range(16):
                    edge(p * self.psize + o + i * st, 1)

    def predict(self, mode):
        top, left = self.y > 0, self.x > 0
        if (mode in (1, 3, 4) and not top) or (mode in (1, 2, 4, 5) and not left) or \
                (mode == 5 and not self.region.caps & CAP_MODE5):
            raise Malformed('intra mode without neighbours')
        planes = self.curp()
        o = self.off(self.x, self.y)
        for p in range(3):
            t = [self.get(planes, o, p, x, -1) for x in range(16)] if top else [0] * 16
            l = [self.get(planes, o, p, -1, y) for y in range(16)] if left else [0] * 16
            tl = self.get(planes, o, p, -1, -1) if top and left else 0
            for y in range(16):
                for x in range(16):
                    v = [128, (sum(t) + sum(l)) >> 5, l[y], t[x],
                         min(max(t[x], l[y]), max(min(t[x], l[y]), t[x] + l[y] - tl)),
                         sum(l) >> 4][mode]
                    self.put(planes, o, p, x, y, v)

    def do_dct_intra(self, flags):
        self.need_mapping()
        if flags & 8:
            mode = self.modes.decode(self.r.eg(0))
            if mode > 5:
                raise Malformed('mode')
            self.last_mode = mode
        mode = self.last_mode
        self.predict(mode)
        cbp = self.last_cbp[0]
        if flags & 2:
            cbp = self.last_cbp[0] = self.cbp(0)
        if flags & 1:
            self.qp_offset ^= 1
        if flags & 4:
            cbp = 0
        qp = self.qp + self.qp_offset
        if not 1 <= qp <= 8:
            raise Malformed('block qp')
        t = self.dequant[qp - 1]
        self.planes_dct(cbp, True, False, self.dc[0], (t[0], t[2]))
        self.loop_filter(self.loop_strength(True, qp))
        self.complete(self.qp_offset == 0 and (cbp != 0 or mode >= 2))

    def do_dct_inter(self, flags, boost=False):
        self.need_mapping()
        if not boost and flags & 8:
            self.read_mv(self.mv)
        mv = [0, 0] if boost else list(self.mv)
        self.copy_block(self.refp(), self.ref_off(mv), self.curp(), self.off(self.x, self.y))
        cbp = self.last_cbp[1]
        if flags & 2:
            cbp = self.last_cbp[1] = self.cbp(1)
        if flags & 4:
            cbp = 0
        if flags & 1:
            self.qp_offset ^= 1
        qp = self.qp if boost else self.qp + self.qp_offset
        if not 1 <= qp <= 8:
            raise Malformed('block qp')
        t = self.dequant[qp - 1]
        tables = (t[0], t[2]) if boost else (t[1], t[3])
        zero = mv == [0, 0]
        self.planes_dct(cbp, False, zero, self.dc[1], tables)
        if boost:
            self.complete(True)
            return
        self.loop_filter(self.loop_strength(False, qp))
        self.complete(self.qp_offset == 0 and (not zero or cbp != 0))

    def do_dct_boost(self, flags):
        self.do_dct_inter(flags, True)

    def grid(self):
        planes = self.curp()
        o = self.off(self.x, self.y)
        g = [[0] * 18 for _ in range(17)]

        def c(x, y):
            return cell_of(self.get(planes, o, 0, x, y), self.get(planes, o, 1, x, y),
                           self.get(planes, o, 2, x, y))
        if self.y > 0:
            for x in range(16):
                g[0][x + 1] = c(x, -1)
            if self.x > 0:
                g[0][0] = c(-1, -1)
            if self.x < self.cols - 1:
                g[0][17] = c(16, -1)
        if self.x > 0:
            for y in range(16):
                g[y + 1][0] = c(-1, y)
        return g

    def cmap(self, intra):
        n = self.r.eg(0) + 1
        if n > 32:
            raise Malformed('too many colour updates')
        ups = []
        for _ in range(n):
            pos = self.r.eg(0)
            if pos > 728:
                raise Malformed('colour update position')
            cell = self.palette.take(pos)
            d = [self.r.se() for _ in range(3)]
            if any(abs(v) > 31 for v in d):
                raise Malformed('colour delta')
            ups.append((cell, d))
        for cell, d in ups:
            new = [(self.palette.colour[cell][p] - d[p]) & 255 for p in range(3)]
            digits = (cell // 81, (cell // 9) % 9, cell % 9)
            if any(((new[p] + 16) >> 5) != digits[p] for p in range(3)):
                if intra:
                    raise Malformed('colour leaves its cell')
                break
            self.palette.colour[cell] = new

    def do_ich_intra(self, flags):
        if flags & 1:
            self.cmap(True)
        g = self.grid()
        planes = self.curp()
        o = self.off(self.x, self.y)
        remaining = 256
        pending = read_run(self.r, self.st, 'ichIntraRun', remaining)
        remaining -= pending
        for p in range(256):
            x, y = p % 16, p // 16
            k = key(g[y][x + 1], g[y][x], g[y][x + 2], g[y + 1][x])
            if pending:
                cell = self.palette.buckets[k][0]
                pending -= 1
            else:
                cell = self.palette.symbol(k, self.r.eg(0) + 1)
                remaining -= 1
                if remaining > 0:
                    pending = read_run(self.r, self.st, 'ichIntraRun', remaining)
                    remaining -= pending
            for pl in range(3):
                self.put(planes, o, pl, x, y, self.palette.colour[cell][pl])
            g[y + 1][x + 1] = cell
        self.complete(True)

    def do_ich_inter(self, flags):
        if flags & 1:
            self.cmap(False)
        if flags & 2:
            self.read_mv(self.mv)
        ref = self.refp()
        ro = self.ref_off(self.mv)
        planes = self.curp()
        o = self.off(self.x, self.y)
        remaining = 256
        pending = read_run(self.r, self.st, 'ichInterRun', remaining)
        remaining -= pending
        if pending == 256:
            self.copy_block(ref, ro, planes, o)
            self.complete(True)
            return
        g = self.grid()
        s = self.st['ichInterIndex']
        for p in range(256):
            x, y = p % 16, p // 16
            if pending:
                px = [self.get(ref, ro, pl, x, y) for pl in range(3)]
                for pl in range(3):
                    self.put(planes, o, pl, x, y, px[pl])
                cell = cell_of(*px)
                pending -= 1
            else:
                k = key(g[y][x + 1], g[y][x], g[y][x + 2], g[y + 1][x])
                n = self.r.eg(flog2(s))
                cell = self.palette.buckets[k][0] if n == 0 else self.palette.symbol(k, n)
                s = (n + 3 * s) // 4
                for pl in range(3):
                    self.put(planes, o, pl, x, y, self.palette.colour[cell][pl])
                remaining -= 1
                if remaining > 0:
                    pending = read_run(self.r, self.st, 'ichInterRun', remaining)
                    remaining -= pending
            g[y + 1][x + 1] = cell
        self.st['ichInterIndex'] = s
        self.complete(True)

    def residuals(self, mask, levelkey, runkey, shifts, column_order):
        res = [[0] * 256 for _ in range(3)]
        for p in range(3):
            if not mask & (1 << p):
                continue
            s = shifts[0 if p == 0 else 1]
            levels = read_run_level(self.r, self.st, runkey, levelkey, False)
            for pos, w in enumerate(levels):
                if w is None:
                    continue
                at = (pos % 16) * 16 + pos // 16 if column_order else pos
                res[p][at] = s16(s16(nz_value(w)) * (1 << s))
        return res

    def do_mmap_intra(self, flags):
        mp = self.need_mapping()
        mask = self.mmap_masks.decode(self.r.eg(0))
        if mask > 7:
            raise Malformed('mask')
        shifts = (mp[3], mp[4])
        res = self.residuals(mask, 'mmapIntraLevel', 'mmapIntraRun', shifts, False)
        planes = self.curp()
        o = self.off(self.x, self.y)
        for p in range(3):
            s = shifts[0 if p == 0 else 1]
            half = 1 << (s - 1) if s > 0 else 0

            def px(x, y):
                if (x < 0 and self.x == 0) or (y < 0 and self.y == 0):
                    return 0
                return self.get(planes, o, p, x, y)
            for y in range(16):
                for x in range(16):
                    a, b, c = px(x - 1, y), px(x, y - 1), px(x - 1, y - 1)
                    pred = min(max(a, b), max(min(a, b), a + b - c))
                    v = s16(res[p][16 * y + x] + ((pred + half) & ~((1 << s) - 1)))
                    self.put(planes, o, p, x, y, clamp(v))
        self.complete(True)

    def do_mmap_inter(self, flags, boost=False):
        mp = self.need_mapping()
        if not boost and flags & 1:
            self.read_mv(self.mv)
        mode = (flags >> 1) & 3
        if mode == 3:
            raise Malformed('mmap prediction')
        mask = self.mmap_masks.decode(self.r.eg(0))
        if mask > 7:
            raise Malformed('mask')
        res = self.residuals(mask, 'mmapInterLevel', 'mmapInterRun', (mp[5], mp[6]), mode == 2)
        ref = self.refp()
        ro = self.ref_off([0, 0] if boost or mode == 2 else self.mv)
        planes = self.curp()
        o = self.off(self.x, self.y)
        for p in range(3):
            d = [[0] * 16 for _ in range(16)]
            for y in range(16):
                for x in range(16):
                    e = res[p][16 * y + x]
                    if mode == 0:
                        a = d[y][x - 1] if x > 0 else 0
                        b = d[y - 1][x] if y > 0 else 0
                        c = d[y - 1][x - 1] if x > 0 and y > 0 else 0
                        d[y][x] = s16(e + min(max(a, b), max(min(a, b), a + b - c)))
                        v = d[y][x]
                    elif mode == 1:
                        v = s16(sum(res[p][16 * yy + x] for yy in range(y + 1)))
                    else:
                        v = s16(sum(res[p][16 * y + xx] for xx in range(x + 1)))
                    self.put(planes, o, p, x, y, clamp(s16(self.get(ref, ro, p, x, y) + v)))
        self.complete(True)

    def do_mmap_boost(self, flags):
        self.do_mmap_inter(flags, True)

    def fill(self, values):
        planes = self.curp()
        o = self.off(self.x, self.y)
        for p in range(3):
            for y in range(16):
                for x in range(16):
                    self.put(planes, o, p, x, y, values[p])

    def do_solid(self, flags):
        mp = self.need_mapping()
        if flags & 4:
            raise Malformed('solid loop')
        vals = []
        for p in range(3):
            s = mp[7] if p == 0 else mp[8]
            half = 1 << (s - 1) if s > 0 else 0
            d = self.r.se() if flags & 2 else 0
            vals.append(clamp((((self.solid_colour[p] + half) >> s) + d) * (1 << s)))
        if flags & 2:
            self.solid_colour = list(vals)
        self.fill(vals)
        self.complete(flags & 1)

    def do_solid_boost(self, flags):
        mp = self.need_mapping()
        planes = self.curp()
        o = self.off(self.x, self.y)
        vals = []
        for p in range(3):
            s = mp[7] if p == 0 else mp[8]
            half = 1 << (s - 1) if s > 0 else 0
            if flags & 2:
                self.solid_boost[p] += self.r.se()
            corner = self.get(planes, o, p, 0, 0)
            vals.append(clamp((self.solid_boost[p] + ((corner + half) >> s)) * (1 << s)))
        self.fill(vals)
        self.complete(flags & 1)

    def do_delta(self, flags):
        t = flags & 3
        mask = self.delta_masks.decode(self.r.eg(0))
        if mask > 7:
            raise Malformed('mask')
        ref = self.refp()
        ro = self.off(self.x, self.y)
        planes = self.curp()
        for p in range(3):
            levels = read_run_level(self.r, self.st, 'deltaRun', 'deltaLevel', True) \
                if mask & (1 << p) else [None] * 256
            for pos in range(256):
                x, y = pos % 16, pos // 16
                r = self.get(ref, ro, p, x, y)
                v = r if levels[pos] is None else clamp(r + s8(nz_value(levels[pos])) * (1 << t))
                self.put(planes, ro, p, x, y, v)
        self.complete(True)

    def do_blit(self, flags):
        mode = (flags >> 1) & 3
        h = self.blit
        if mode == 1:
            h[2], h[1] = h[1], list(h[0])
            h[0] = [s16(h[0][0] + self.r.se()), s16(h[0][1] + self.r.se())]
        elif mode == 2:
            h[0], h[1] = h[1], h[0]
        elif mode == 3:
            h[0], h[1], h[2] = h[2], h[0], h[1]
        self.copy_block(self.refp(), self.ref_off(h[0]), self.curp(), self.off(self.x, self.y))
        self.complete(flags & 1)

    def do_skip_one(self, flags):
        if flags & 1:
            o = self.off(self.x, self.y)
            self.copy_block(self.refp(), o, self.curp(), o)
        self.complete(False)

    def do_cache_toggle_backcopy(self, flags):
        self.backcopy = not self.backcopy

    def replay(self, e):
        if e is None:
            raise Malformed('no entry')
        self.last_replayed = e
        pixels = self.cache.replay(e, self.x, self.y)
        planes = self.curp()
        o = self.off(self.x, self.y)
        i = 0
        for p in range(3):
            for y in range(16):
                for x in range(16):
                    self.put(planes, o, p, x, y, pixels[i])
                    i += 1
        self.check_words()
        self.advance()

    def do_cache_replay_full(self, flags):
        if not self.cache or flags & 1:
            raise Malformed('cache command')
        e = self.r.u(self.cache.n.bit_length())
        if e >= self.cache.n:
            raise Malformed('index')
        self.replay(e)

    def do_cache_replay_next(self, flags):
        raise Malformed('next needs a first-level cache')

    def do_cache_replay_linked(self, flags):
        if not self.cache:
            raise Malformed('cache command')
        e = self.cache.block_entry[self.y * self.cols + self.x]
        if e is None:
            raise Malformed('replay linked for block with no linkage')
        self.replay(e)

    def do_cache_replay_cch(self, flags):
        if not self.cache:
            raise Malformed('cache command')
        self.replay(self.cache.cch_entry(self.x, self.y, self.r.eg(0)))

    def do_cache_link(self, flags):
        if not self.cache or flags & 1:
            raise Malformed('cache command')
        width = 18 if self.region.version < 3 else self.cache.n.bit_length()
        e = self.r.u(width)
        self.cache.link(e, self.x, self.y)


def changed_blocks_of(sl, changed):
    for b in changed:
        row, col = divmod(b, sl.cols)
        if sl.first_row <= row < sl.first_row + sl.rows:
            yield (row - sl.first_row) * sl.cols + col


class Region:
    def __init__(self, width, height, init, advertised=~0, max_version=3):
        self.width, self.height = width, height
        self.cols, self.rows = (width + 15) // 16, (height + 15) // 16
        self.stride = (width + 15) // 16 * 16
        self.psize = self.stride * self.rows * 16
        self.buf = {'A': bytearray(3 * self.psize), 'B': bytearray(3 * self.psize)}
        self.fb = bytearray([0xCD]) * (width * height * 4)
        self.palettes = {}
        self.mean = 0
        self.broken = False
        r = BitReader(init)
        self.version = r.eg(4)
        if not 2 <= self.version <= min(3, max_version):
            raise Malformed('bad flarnCodec protocol version')
        r.eg(4)
        self.caps = (r.u(32) << 32 | r.u(32)) if self.version > 2 else 0
        if self.caps & ~advertised & MASK64:
            raise Malformed('capabilities not advertised')
        if self.caps & CAP_MULTI and not self.caps & CAP_SHARED:
            raise Malformed('multislice without shared cache')
        self.entries = min(r.eg(16), 262144 if self.version < 3 else 134217728)
        if self.entries and self.caps & CAP_SHARED:
            raise Malformed('the golden model has no shared cache')
        self.slices = self.layout(r)
        if r.pos > 8 * len(init):
            raise Malformed('init runs past its data')

    def palette(self, index):
        return self.palettes.setdefault(index, Palette())

    def layout(self, r):
        if not self.caps & CAP_MULTI:
            return [Slice(self, 0, 0, self.rows)]
        n = r.eg(0) + 1
        if n > 4:
            raise Malformed('slice count')
        order = 0 if self.rows < 2 else flog2(self.rows // 2) + 1
        heights = []
        for _ in range(n - 1):
            h = r.eg(order) + 1
            if h >= self.rows or sum(heights) + h >= self.rows:
                raise Malformed('slice rows')
            heights.append(h)
        heights.append(self.rows - sum(heights))
        if n == 1:
            r.u(1)
        out, first = [], 0
        for i, h in enumerate(heights):
            out.append(Slice(self, i, first, h))
            first += h
        return out

    def decode(self, data):
        if self.broken:
            raise Malformed('broken region')
        n = len(self.slices)
        spans = []
        if n == 1:
            spans = [(0, len(data))]
        else:
            r = BitReader(data)
            lengths = []
            for _ in range(n - 1):
                if r.u(1):
                    k = 0 if self.mean == 0 else flog2(self.mean) + 1
                    ln = r.eg(k) + 1
                    self.mean = (ln + 7 * self.mean) // 8
                    lengths.append(ln)
                else:
                    lengths.append(0)
            if r.pos > 8 * len(data):
                raise Malformed('header')
            off = r.bytes_read()
            for ln in lengths:
                spans.append((off, ln))
                off += ln
                if off > len(data):
                    raise Malformed('slice lengths')
            spans.append((off, len(data) - off))
        changed = set()
        for sl, (off, ln) in zip(self.slices, spans):
            sl.decode(data[off:off + ln], changed)
        return changed

    def rebuild(self, data):
        old = self.slices
        for sl in old:
            for b in sorted(sl.persistent):
                sl.lazy(b)
        cur = old[0].cur
        self.slices = self.layout(BitReader(data))
        for sl in self.slices:
            sl.cur = cur


# ---------------------------------------------------------------------------------------------
# Stream builder

class Stream:
    """Writes one slice's command stream, keeping the encoder's copy of the lists."""

    def __init__(self, writer=None):
        self.w = writer or BitWriter()
        self.cmds = Mtf(128)
        self.skips = Mtf(16)
        self.modes = Mtf(5, 1)
        self.masks = Mtf(8)
        self.delta_masks = Mtf(8)
        self.toggles = Mtf(16)
        self.st = {}

    def cmd(self, name, flags=0):
        self.w.eg(0, self.cmds.encode(OP[name] << 6 | flags))

    def raw_word_code(self, code):
        self.w.eg(0, code)

    def eof(self):
        self.cmd('EOF')

    def mapping(self, rows):
        self.cmd('SET_QP_MAPPING')
        for vals in rows:
            for k, v in zip([4, 3, 3, 2, 2, 2, 2, 2, 2], vals):
                self.w.eg(k, v)

    def set_qp(self, delta):
        self.cmd('SET_QP')
        self.w.nz(delta)

    def quant_plain(self, first, last, bases):
        self.cmd('SET_QUANT_MATRIX')
        self.w.eg(2, first)
        self.w.eg(2, last)
        for b in bases:  # B0, B2, B1, B3
            for v in b:
                self.w.eg(5, v)

    def skip(self, count):
        self.cmd('SKIP')
        self.w.eg(0, self.skips.encode(count))

    def run(self, key, run):
        self.st.setdefault(key, 0)
        write_run(self.w, self.st, key, run)

    def run_level(self, runkey, levelkey, levels, delta=False):
        self.st.setdefault(runkey, 0)
        self.st.setdefault(levelkey, 0)
        write_run_level(self.w, self.st, runkey, levelkey, levels, delta)

    def data(self):
        """The frame's bytes; the lists and states carry over to the next frame."""
        out = self.w.data()
        self.w = BitWriter()
        return out


def init_payload(version, caps, entries=0, slices=None, rows=0, private=False):
    w = BitWriter()
    w.eg(4, version)
    w.eg(4, 3)
    if version > 2:
        w.u(caps >> 32, 32)
        w.u(caps & 0xFFFFFFFF, 32)
    w.eg(16, entries)
    if entries and caps & CAP_SHARED:
        w.eg(5, 0)
    if caps & CAP_MULTI:
        write_layout(w, slices or [rows], rows, private)
    return w.data()


def write_layout(w, heights, rows, private=False):
    w.eg(0, len(heights) - 1)
    order = 0 if rows < 2 else flog2(rows // 2) + 1
    for h in heights[:-1]:
        w.eg(order, h - 1)
    if len(heights) == 1:
        w.u(1 if private else 0, 1)


def frame_payload(region_mean, slices):
    """slices: list of bytes (b'' for absent). Returns (payload, new mean)."""
    if len(slices) == 1:
        return slices[0], region_mean
    w = BitWriter()
    mean = region_mean
    for s in slices[:-1]:
        w.u(1 if s else 0, 1)
        if s:
            k = 0 if mean == 0 else flog2(mean) + 1
            w.eg(k, len(s) - 1)
            mean = (len(s) + 7 * mean) // 8
    return w.data() + b''.join(slices), mean


# ---------------------------------------------------------------------------------------------
# Cases

MAP_PLAIN = [[50, 0, 0, 0, 0, 0, 0, 0, 0]] * 8


class Case:
    def __init__(self, name, width, height, caps, version=3, advertised=None, entries=0,
                 slices=None, private=False, max_version=3):
        self.name = name
        self.width, self.height = width, height
        self.caps = caps
        self.advertised = caps if advertised is None else advertised
        self.max_version = max_version
        rows = (height + 15) // 16
        self.init = init_payload(version, caps, entries, slices, rows, private)
        self.lines = []
        self.mean = 0
        try:
            self.region = Region(width, height, self.init, self.advertised, max_version)
        except Malformed:
            self.region = None

    def frame(self, payload):
        self.lines.append('frame ' + payload.hex())
        try:
            changed = self.region.decode(payload)
        except Malformed:
            self.region.broken = True
            self.lines.append('error')
            return
        self.lines.append('ok %s %s' % (self.region.fb.hex(),
                                         ','.join(str(b) for b in sorted(changed)) or '-'))

    def frame_slices(self, slice_data):
        payload, self.mean = frame_payload(self.mean, slice_data)
        self.frame(payload)

    def modify(self, heights):
        w = BitWriter()
        write_layout(w, heights, self.region.rows)
        data = w.data()
        self.lines.append('modify ' + data.hex())
        self.region.rebuild(data)
        self.lines.append('ok')

    def text(self):
        head = ['case ' + self.name, 'size %d %d' % (self.width, self.height),
                'caps %d %d' % (self.advertised, self.max_version)]
        if self.region is None:
            head.append('initerror ' + self.init.hex())
        else:
            head.append('init ' + self.init.hex())
        return '\n'.join(head + self.lines + ['end'])


def solid_block(s, values, cache=False):
    """A SOLID block with colour deltas taking the stored colours to values (solid shift 0)."""
    s.cmd('SOLID', 2 | (1 if cache else 0))
    for p in range(3):
        s.w.se(values[p] - s.st.get('solid%d' % p, 0))
        s.st['solid%d' % p] = values[p]


def setup(s, mapping=MAP_PLAIN, qp=1):
    s.mapping(mapping)
    s.set_qp(qp)


def block_hash(values):
    """The check hash of a block whose planes hold one value each."""
    planes = bytearray()
    for v in values:
        planes += bytes([v]) * 256
    return check_hash(planes, 0, 16, 256)


def staying_delta(colour, digit, shift):
    """A delta that moves a palette colour by about shift and keeps it inside its cell."""
    lo, hi = max(0, 32 * digit - 16), min(255, 32 * digit + 15)
    new = clamp(colour + shift, lo, hi)
    return colour - new


class Encoder:
    """The encoder side's copy of the CBP lists and DC record counts."""

    def __init__(self):
        self.cbp_lists = [list(range(4096)), list(range(4096))]
        self.cbp_state = [0, 0]
        self.recs = [[[0, 0] for _ in range(3)], [[0, 0] for _ in range(3)]]

    def cbp(self, w, which, value):
        lst = self.cbp_lists[which]
        n = lst.index(value)
        w.eg(self.cbp_state[which] // 4, n)
        if n > 0:
            m = n - 1 if n < 16 else n - n // 16
            lst[n], lst[m] = lst[m], lst[n]
        a = 4 * (flog2(n) + 1) if n > 0 else 0
        self.cbp_state[which] = (a + 3 * self.cbp_state[which]) // 4


def case_empty_frames():
    c = Case('eof-only', 40, 24, CAP_BGR)
    s = Stream()
    s.eof()
    c.frame(s.data())
    c.frame(b'')
    return c


def case_solid(bgr):
    c = Case('solid-bgr' if bgr else 'solid-ycocg', 40, 24, CAP_BGR if bgr else 0)
    s = Stream()
    setup(s)
    for v in [(10, 200, 30), (255, 0, 128), (1, 2, 3), (128, 128, 128), (90, 60, 30), (0, 255, 255)]:
        solid_block(s, v)
    s.eof()
    c.frame(s.data())
    # Solid shifts 2 and 3: without the colour flag the stored colours repeat, re-quantised.
    s.mapping([[50, 0, 0, 0, 0, 0, 0, 2, 3]] * 8)
    s.cmd('SKIP_ONE')
    s.cmd('SOLID')
    s.cmd('SOLID', 2)
    for d in (5, -9, 1):
        s.w.se(d)
    s.eof()
    c.frame(s.data())
    return c


def case_solid_boost():
    c = Case('solid-boost', 32, 16, CAP_BGR)
    s = Stream()
    setup(s, [[50, 0, 0, 0, 0, 0, 0, 1, 2]] * 8)
    s.cmd('SOLID', 2)
    for d in (100, 50, 25):
        s.w.se(d)
    s.cmd('SOLID_BOOST', 2)
    for d in (3, -4, 0):
        s.w.se(d)
    s.eof()
    c.frame(s.data())
    s.cmd('SOLID_BOOST')
    s.cmd('SOLID_BOOST', 3)
    for d in (-1, 1, 7):
        s.w.se(d)
    s.eof()
    c.frame(s.data())
    return c


def qm_bases(seed):
    import random
    rnd = random.Random(seed)
    return [[rnd.randint(1, 60) for _ in range(64)] for _ in range(4)]


def write_coef_block(w, rec, dc, levels):
    """One coefficient block: levels by scan position (1..63 are the AC positions)."""
    w.se(dc)
    nonzero = [(sc, v) for sc, v in enumerate(levels) if sc > 0 and v != 0]
    m = len(nonzero)
    w.ter(flog2(rec[1] | 1), 63, m)
    rec[1] = (m + 3 * rec[1]) // 4
    if m == 0:
        return
    z = nonzero[-1][0] - m
    if m < 63:
        w.ter(flog2(min(m, 63 - m)), 63 - m, z)
    mags = [abs(v) for _, v in nonzero]
    ww = 0
    for i in range(m - 1, -1, -1):
        w.er(ww, mags[i] - 1)
        ww = (ww + mags[i].bit_length()) // 2
    for i in range(m - 1, -1, -1):
        w.u(1 if nonzero[i][1] < 0 else 0, 1)
    runs, prev = [], 0
    for sc, _ in nonzero:
        runs.append(sc - prev - 1)
        prev = sc
    mm, zz = m, z
    while zz > 0:
        k = max(0, flog2(mm) - flog2(zz + 1) - 1)
        j = mm - 1
        while j > 0 and runs[j] == 0:
            j -= 1
        w.ter(k, mm - 1, mm - j - 1)
        if j == 0:
            assert runs[0] == zz
            break
        if zz == 1:
            break
        k2 = max(0, zz.bit_length() - flog2(j + 1))
        w.ter(k2, zz - 1, runs[j] - 1)
        zz -= runs[j]
        mm = j


def random_levels(rnd):
    levels = [0] * 64
    for sc in rnd.sample(range(1, 64), rnd.choice([0, 1, 3, 10, 62, 63])):
        levels[sc] = rnd.choice([1, -1, 2, -3, 7, -20, 70, 300])
    return levels


def case_dct_intra(sub):
    name = {0: 'dct-intra', 1: 'dct-intra-subsampled', 2: 'dct-intra-full-subsampled'}[sub]
    c = Case(name, 48, 32, CAP_BGR | CAP_MODE5)
    s = Stream()
    e = Encoder()
    setup(s, [[50, 3, 5, 0, 0, 0, 0, 0, 0]] * 8)
    s.quant_plain(1, 8, qm_bases(1))
    if sub >= 1:
        s.cmd('TOGGLE_FLAGS', 1)
    if sub == 2:
        s.cmd('TOGGLE_FLAGS', 8)
        s.w.eg(0, s.toggles.encode(3))
    planes = [3, 1, 0][sub]
    nbits = 4 * planes + (3 - planes)
    import random
    rnd = random.Random(7 + sub)
    modes = [0, 2, 2, 3, 4, 5] if sub == 0 else [0, 2, 2, 3, 1, 4]
    for frame in range(2):
        for b in range(6):
            mode = modes[b] if frame == 0 else modes[(b + 3) % 6] if b >= 3 else [0, 2, 2][b]
            cbp = rnd.randrange(0, 1 << nbits)
            flags = 2 | 8
            if frame == 1 and b == 4:
                flags |= 1  # QP offset on for this block: a finer table, no caching
            s.cmd('DCT_INTRA', flags)
            s.w.eg(0, s.modes.encode(mode))
            e.cbp(s.w, 0, cbp)
            bit = 0
            for p in range(3):
                for _ in range(4 if p < planes else 1):
                    if (cbp >> bit) & 1:
                        write_coef_block(s.w, e.recs[0][p], rnd.randint(-40, 40), random_levels(rnd))
                    bit += 1
        s.eof()
        c.frame(s.data())
    return c


def case_dct_inter():
    c = Case('dct-inter', 48, 32, CAP_BGR)
    s = Stream()
    e = Encoder()
    setup(s, [[30, 2, 4, 0, 0, 0, 0, 0, 0], [80, 0, 1, 0, 0, 0, 0, 0, 0]] +
          [[50, 0, 0, 0, 0, 0, 0, 0, 0]] * 6)
    s.quant_plain(1, 2, qm_bases(3))
    for i in range(6):
        solid_block(s, (20 * i + 10, 200 - 30 * i, 60 + 15 * i))
    s.eof()
    c.frame(s.data())
    levels = [0] * 64
    levels[1], levels[5] = 4, -2
    s.cmd('DCT_INTER', 8 | 2)
    s.w.se(5)
    s.w.se(-3)
    e.cbp(s.w, 1, 1)
    write_coef_block(s.w, e.recs[1][0], 9, levels)
    s.cmd('DCT_INTER', 1 | 4)  # QP offset on, no coefficients, the same vector
    s.cmd('DCT_BOOST', 2)
    e.cbp(s.w, 1, 17)
    write_coef_block(s.w, e.recs[1][0], -12, [0] * 64)
    write_coef_block(s.w, e.recs[1][1], 3, levels)
    s.cmd('DCT_INTER', 1 | 8 | 4)
    s.w.se(-40)
    s.w.se(100)
    s.cmd('DCT_INTER', 8 | 2)  # a vector of (0, 0): subsampled planes copy the reference
    s.w.se(40 - 5)
    s.w.se(-100 + 3)
    e.cbp(s.w, 1, 0)
    s.eof()
    c.frame(s.data())
    return c


def case_quant_deltas():
    c = Case('quant-matrix-deltas', 32, 16, CAP_BGR | CAP_QM_DELTAS)
    s = Stream()
    e = Encoder()
    setup(s, [[20 + 10 * m, 0, 0, 0, 0, 0, 0, 0, 0] for m in range(8)])
    s.cmd('SET_QUANT_MATRIX')
    s.w.eg(2, 1)
    s.w.eg(2, 8)
    for start in (300, 16):  # B0 starts above 255 and is clamped; B2
        s.w.eg(5, start)
        for i in range(63):
            s.w.se((-1) ** i * (i % 7) - 1)
    s.w.eg(0, 20)  # B1 = B0 with deltas from index 19 on
    for i in range(19, 64):
        s.w.se(2)
    s.w.eg(0, 0)  # B3 = B2
    levels = [0] * 64
    levels[2], levels[9], levels[40] = 3, -1, 2
    s.cmd('DCT_INTRA', 8 | 2)
    s.w.eg(0, s.modes.encode(0))
    e.cbp(s.w, 0, 1)
    write_coef_block(s.w, e.recs[0][0], 30, levels)
    s.set_qp(3)
    s.cmd('DCT_INTRA', 2)
    e.cbp(s.w, 0, 2)
    write_coef_block(s.w, e.recs[0][0], -5, [0] * 64)
    s.eof()
    c.frame(s.data())
    return c


def write_updates(s, pal, updates):
    """Colour-map updates at list positions, each moving every plane by about a shift."""
    s.w.eg(0, len(updates) - 1)
    for pos, shifts in updates:
        s.w.eg(0, pos)
        cell = pal.take(pos)
        digits = (cell // 81, (cell // 9) % 9, cell % 9)
        for p in range(3):
            d = staying_delta(pal.colour[cell][p], digits[p], shifts[p])
            s.w.se(d)
            pal.colour[cell][p] -= d


def case_ich():
    c = Case('ich', 48, 32, CAP_BGR)
    s = Stream()
    import random
    rnd = random.Random(11)
    pal = Palette()  # the encoder's copy of the colours and the list
    s.cmd('ICH_INTRA')
    s.run('ichIntraRun', 256)
    s.cmd('ICH_INTRA', 1)
    write_updates(s, pal, [(5, (3, -4, 10)), (40, (-7, 0, 1)), (5, (2, 2, 2))])
    remaining = 256 - 20
    s.run('ichIntraRun', 20)
    while remaining > 0:
        s.w.eg(0, rnd.randrange(0, 40))
        remaining -= 1
        if remaining > 0:
            r = min(remaining, rnd.choice([0, 0, 1, 5, 30]))
            s.run('ichIntraRun', r)
            remaining -= r
    for _ in range(4):
        s.cmd('ICH_INTRA')
        remaining = 256
        while remaining > 0:
            r = min(remaining, rnd.choice([0, 2, 9, 60]))
            s.run('ichIntraRun', r)
            remaining -= r
            if remaining > 0:
                s.w.eg(0, rnd.randrange(0, 700))
                remaining -= 1
    s.eof()
    c.frame(s.data())
    s.cmd('ICH_INTER', 2)
    s.w.se(16)
    s.w.se(0)
    s.run('ichInterRun', 256)
    state = 0
    for blk in range(5):
        s.cmd('ICH_INTER', 1 if blk == 2 else 0)
        if blk == 2:
            write_updates(s, pal, [(0, (-5, 5, 0)), (100, (1, 1, 1))])
        remaining = 256
        while remaining > 0:
            r = min(remaining, rnd.choice([0, 3, 17, 40]))
            s.run('ichInterRun', r)
            remaining -= r
            if remaining > 0:
                n = rnd.choice([0, 0, 1, 3, 12, 300])
                s.w.eg(flog2(state), n)
                state = (n + 3 * state) // 4
                remaining -= 1
    s.eof()
    c.frame(s.data())
    return c


def case_mmap():
    c = Case('mmap', 48, 32, CAP_BGR)
    s = Stream()
    setup(s, [[50, 0, 0, 1, 2, 0, 1, 0, 0]] * 8)
    import random
    rnd = random.Random(5)
    for mask in (0, 1, 7, 5, 2, 3):
        s.cmd('MMAP_INTRA')
        s.w.eg(0, s.masks.encode(mask))
        for p in range(3):
            if mask & (1 << p):
                levels = [0] * 256
                for i in rnd.sample(range(256), rnd.choice([1, 10, 200])):
                    levels[i] = rnd.choice([1, -1, 3, -9, 40, -127])
                s.run_level('mmapIntraRun', 'mmapIntraLevel', levels)
    s.eof()
    c.frame(s.data())
    for name, flags in [('MMAP_INTER', 1), ('MMAP_INTER', 2), ('MMAP_INTER', 4 | 1),
                        ('MMAP_BOOST', 0), ('MMAP_BOOST', 2), ('MMAP_BOOST', 4)]:
        s.cmd(name, flags)
        if name == 'MMAP_INTER' and flags & 1:
            s.w.se(rnd.randint(-20, 20))
            s.w.se(rnd.randint(-20, 20))
        mask = rnd.randrange(8)
        s.w.eg(0, s.masks.encode(mask))
        for p in range(3):
            if mask & (1 << p):
                levels = [0] * 256
                for i in rnd.sample(range(256), rnd.choice([1, 8, 100])):
                    levels[i] = rnd.choice([1, -2, 5, -30])
                s.run_level('mmapInterRun', 'mmapInterLevel', levels)
    s.eof()
    c.frame(s.data())
    return c


def case_delta():
    c = Case('delta', 32, 32, CAP_BGR)
    s = Stream()
    setup(s)
    for i in range(4):
        solid_block(s, (100 + i, 50 * i, 255 - 20 * i))
    s.eof()
    c.frame(s.data())
    import random
    rnd = random.Random(9)
    for t, mask in zip(range(4), (7, 1, 6, 0)):
        s.cmd('DELTA', t)
        s.w.eg(0, s.delta_masks.encode(mask))
        for p in range(3):
            if mask & (1 << p):
                levels = [0] * 256
                for i in rnd.sample(range(256), 30):
                    levels[i] = rnd.choice([1, -1, 50, -100, 200, -200])
                s.run_level('deltaRun', 'deltaLevel', levels, delta=True)
    s.eof()
    c.frame(s.data())
    return c


def case_blit_skip():
    c = Case('blit-skip', 48, 40, CAP_BGR)
    s = Stream()
    setup(s)
    for i in range(9):
        solid_block(s, (25 * i, 255 - 25 * i, (40 * i) % 256))
    s.eof()
    c.frame(s.data())
    s.cmd('BLIT', 2)  # have-mv: (16, 0)
    s.w.se(16)
    s.w.se(0)
    s.cmd('BLIT', 2 | 1)  # have-mv: (16, 16), cached flag (no cache: no effect)
    s.w.se(0)
    s.w.se(16)
    s.cmd('BLIT', 4)  # prev-mv
    s.cmd('BLIT', 6)  # prev-prev-mv
    s.cmd('BLIT', 0)  # keep
    s.cmd('BLIT', 2)  # far outside: clamped to the last block
    s.w.se(-4000)
    s.w.se(-4000)
    s.skip(1)
    s.cmd('SKIP_ONE', 1)
    s.eof()
    c.frame(s.data())
    s.skip(8)
    s.eof()
    c.frame(s.data())
    s.cmd('SKIP_ONE')
    s.cmd('SKIP_ONE', 1)
    s.eof()
    c.frame(s.data())
    c.frame(b'')
    return c


def case_cache():
    c = Case('cache-private', 48, 32, CAP_BGR, entries=64)
    s = Stream()
    setup(s)
    s.cmd('TOGGLE_FLAGS', 2)  # hash-blocks: check words follow every block
    for i in range(6):
        v = (30 * i, 10 + 40 * i, 250 - 33 * i)
        if i == 5:
            s.cmd('TOGGLE_FLAGS', 2)  # off again before the last block
        solid_block(s, v, cache=True)
        if i < 5:
            s.w.u(block_hash(v), 32)
            s.w.u(i + 1, 32)  # the cache cursor after one insertion per block
    s.eof()
    c.frame(s.data())
    s.cmd('CACHE_REPLAY_FULL')
    s.w.u(4, 7)
    s.cmd('CACHE_LINK')
    s.w.u(2, 7)
    s.cmd('CACHE_REPLAY_LINKED')
    s.cmd('CACHE_REPLAY_CCH')
    s.w.eg(0, 0)
    s.cmd('CACHE_REPLAY_CCH')
    s.w.eg(0, 5)
    s.cmd('CACHE_TOGGLE_BACKCOPY')
    solid_block(s, (1, 2, 3), cache=True)
    s.cmd('CACHE_TOGGLE_BACKCOPY')
    s.eof()
    c.frame(s.data())
    s.cmd('SKIP_ONE')
    s.cmd('CACHE_REPLAY_FULL')
    s.w.u(4, 7)
    s.eof()
    c.frame(s.data())
    return c


def case_multislice():
    caps = CAP_BGR | CAP_SHARED | CAP_MULTI | CAP_MODIFY
    c = Case('multislice', 40, 56, caps, slices=[2, 1, 1])
    a, b, d = Stream(), Stream(), Stream()
    for st, v, n in ((a, 40, 6), (b, 120, 3), (d, 200, 3)):
        setup(st)
        for i in range(n):
            solid_block(st, (v, (v + 50 * i) % 256, 17 * i))
        st.eof()
    c.frame_slices([a.data(), b.data(), d.data()])
    # The first slice absent; the third carries two streams, the second starting on a new byte.
    solid_block(b, (5, 5, 5))
    b.eof()
    d.skip(1)
    solid_block(d, (9, 19, 29))
    d.eof()
    d.w.align()
    solid_block(d, (99, 88, 77))
    d.eof()
    c.frame_slices([b'', b.data(), d.data()])
    c.frame_slices([b'', b'', b''])
    c.modify([1, 3])
    return c


def malformed_cases():
    out = []

    def one(name, build, caps=CAP_BGR, **kw):
        c = Case(name, 32, 32, caps, **kw)
        s = Stream()
        build(s)
        c.frame(s.data())
        out.append(c)

    one('bad-word', lambda s: s.raw_word_code(128 + 4096))
    one('bad-opcode', lambda s: s.raw_word_code(128 + (25 << 6)))
    one('skip-past-end', lambda s: s.skip(4))
    one('trailing-block-command', lambda s: (s.skip(3), s.cmd('SKIP_ONE')))
    one('dct-before-mapping', lambda s: s.cmd('DCT_INTRA'))
    one('solid-before-qp', lambda s: (s.mapping(MAP_PLAIN), s.cmd('SOLID')))
    one('solid-loop', lambda s: (setup(s), s.cmd('SOLID', 4)))
    one('intra-mode-2-first-column', lambda s: (setup(s), s.cmd('DCT_INTRA', 8),
                                                s.w.eg(0, s.modes.encode(2))))
    one('cache-without-cache', lambda s: (s.cmd('CACHE_REPLAY_CCH'), s.w.eg(0, 0)))
    one('replay-linked-without-link', lambda s: s.cmd('CACHE_REPLAY_LINKED'), entries=16)
    one('bad-checkhash', lambda s: (s.cmd('TOGGLE_FLAGS', 2), s.cmd('SKIP_ONE'), s.w.u(12345, 32)))
    one('ich-residual-out-of-range', lambda s: (s.cmd('ICH_INTRA'), s.run('ichIntraRun', 0),
                                                s.w.eg(0, 760)))
    one('mmap-prediction-6', lambda s: (setup(s), s.cmd('MMAP_INTER', 6)))
    one('stream-runs-over', lambda s: s.cmd('SKIP_ONE'))
    one('toggle-selector-5', lambda s: (s.cmd('TOGGLE_FLAGS', 8), s.w.eg(0, 5 + 16)))
    out.append(Case('bad-version', 32, 32, CAP_BGR, version=4))
    out.append(Case('caps-not-advertised', 32, 32, CAP_BGR | CAP_MODE5, advertised=CAP_BGR))
    c = Case('frame-lengths-beyond-payload', 32, 48, CAP_BGR | CAP_SHARED | CAP_MULTI,
             slices=[1, 2])
    w = BitWriter()
    w.u(1, 1)
    w.eg(0, 40)
    c.frame(w.data() + b'\x01')
    out.append(c)
    return out


def main():
    cases = [case_empty_frames(), case_solid(True), case_solid(False), case_solid_boost(),
             case_dct_intra(0), case_dct_intra(1), case_dct_intra(2), case_dct_inter(),
             case_quant_deltas(), case_ich(), case_mmap(), case_delta(), case_blit_skip(),
             case_cache(), case_multislice()] + malformed_cases()
    print('\n'.join(c.text() for c in cases))


if __name__ == '__main__':
    main()
