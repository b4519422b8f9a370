#!/usr/bin/env python3
"""Prints the constants and tables of src/gpu/kernels/device_math_*.h, computed with exact integer
arithmetic (pi by Machin's formula, ln 2 by its binary series, 2^(j/64) by integer roots), so each
number in the headers can be regenerated and checked."""
from fractions import Fraction

BITS = 1600  # working precision of the fixed-point values


def arctan_inverse(n, bits):
    """atan(1/n) * 2^bits, truncated (alternating Taylor series in fixed point)."""
    one = 1 << (bits + 16)
    power = one // n
    total, k, sign = 0, 1, 1
    while power:
        total += sign * (power // k)
        power //= n * n
        k += 2
        sign = -sign
    return total >> 16


def pi_fixed(bits):
    return 16 * arctan_inverse(5, bits) - 4 * arctan_inverse(239, bits)


def ln2_fixed(bits):
    one = 1 << (bits + 16)
    total, k = 0, 1
    while (one >> k) // k:
        total += (one >> k) // k
        k += 1
    return total >> 16


def iroot(value, n):
    """floor(value^(1/n)) for a big integer."""
    lo, hi = 0, 1 << (value.bit_length() // n + 1)
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if mid ** n <= value:
            lo = mid
        else:
            hi = mid - 1
    return lo


def split(x):
    hi = float(x)  # int / int division rounds correctly
    lo = float(x - Fraction(hi))
    return hi, lo


def main():
    pi = Fraction(pi_fixed(BITS), 1 << BITS)
    two_over_pi = 2 / pi
    words = 19
    scaled = (two_over_pi.numerator << (64 * words)) // two_over_pi.denominator
    print("// 2/pi, 64 bits a word, after one zero word")
    print("0x0000000000000000ULL,")
    for i in range(words):
        print("0x%016xULL," % ((scaled >> (64 * (words - 1 - i))) & ((1 << 64) - 1)))
    h, l = split(pi / 2)
    print("pi/2 =", h.hex(), l.hex())
    ln2 = Fraction(ln2_fixed(BITS), 1 << BITS)
    h, l = split(ln2 / 64)
    print("ln2/64 =", h.hex(), l.hex())
    print("64/ln2 =", float(64 / ln2).hex())
    for name, x in (("-1/6", Fraction(-1, 6)), ("1/24", Fraction(1, 24))):
        h, l = split(x)
        print(name, "=", h.hex(), l.hex())
    fact = 1
    for n in range(1, 19):
        fact *= n
        print("1/%d! =" % n, float(Fraction(1, fact)).hex())
    print("// 2^(j/64), j = 0..63: high and low parts")
    for j in range(64):
        root = iroot(1 << (j + 64 * 200), 64)
        h, l = split(Fraction(root, 1 << 200))
        print("{%s, %s}," % (h.hex(), l.hex()))


if __name__ == "__main__":
    main()
