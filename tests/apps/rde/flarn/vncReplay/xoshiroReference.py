#!/usr/bin/python3
"""Reference xoshiro128** (SplitMix64 seeding, 2^64 jump) for the noise tests.

usage: xoshiroReference.py SEED JUMPS COUNT
Prints COUNT outputs, one decimal per line, of the generator seeded with SEED and jumped JUMPS
times.
"""
import sys

M32 = 0xFFFFFFFF
M64 = 0xFFFFFFFFFFFFFFFF


def splitmix(x):
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & M64
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & M64
    return x ^ (x >> 31)


def rotl(x, k):
    return ((x << k) | (x >> (32 - k))) & M32


class Xoshiro128:
    def __init__(self, seed):
        a = splitmix((seed + 0x9E3779B97F4A7C15) & M64)
        b = splitmix((seed + 2 * 0x9E3779B97F4A7C15) & M64)
        self.s = [a & M32, a >> 32, b & M32, b >> 32]

    def next(self):
        s = self.s
        result = (rotl((s[1] * 5) & M32, 7) * 9) & M32
        t = (s[1] << 9) & M32
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 11)
        return result

    def jump(self):
        acc = [0, 0, 0, 0]
        for word in (0x8764000B, 0xF542D2D3, 0x6FA035C3, 0x77F2DB5B):
            for bit in range(32):
                if word & (1 << bit):
                    acc = [a ^ b for a, b in zip(acc, self.s)]
                self.next()
        self.s = acc


def main():
    seed, jumps, count = (int(v) for v in sys.argv[1:4])
    g = Xoshiro128(seed)
    for _ in range(jumps):
        g.jump()
    print("\n".join(str(g.next()) for _ in range(count)))


if __name__ == "__main__":
    main()
