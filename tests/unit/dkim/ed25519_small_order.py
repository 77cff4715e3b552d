#!/usr/bin/python3
# ed25519_small_order.py -- derives every 32-byte encoding of an edwards25519 point of small order.
#
# The curve is -x^2 + y^2 = 1 + d x^2 y^2 over GF(p), p = 2^255 - 19, d = -121665/121666. Its
# group has 8 * l points (l prime), so the points P with 8*P = identity are exactly eight. They
# are found here by solving the curve equation layer by layer, checked with the addition law,
# and cross-checked by multiplying random curve points by l (which leaves only their part of
# small order). A public key is y in 32 bytes little-endian with the sign of x in the top bit;
# decoders read y modulo p, so y + p (when below 2^255) names the same point, and a set top
# bit with x = 0 decodes as x = 0 all the same. Prints each encoding in hex with its name, in
# the order of the table in src/dkim/key_cache.cpp and tests/unit/dkim/key_cache_test.cpp.
#
#   /usr/bin/python3 tests/unit/dkim/ed25519_small_order.py
import random

P = 2**255 - 19
D = -121665 * pow(121666, -1, P) % P
L = 2**252 + 27742317777372353535851937790883648493
SQRT_MINUS_ONE = pow(2, (P - 1) // 4, P)
IDENTITY = (0, 1)


def sqrt(a):
    """A square root of a mod p, or None when a is no square (p = 5 mod 8)."""
    a %= P
    root = pow(a, (P + 3) // 8, P)
    if root * root % P != a:
        root = root * SQRT_MINUS_ONE % P
    return root if root * root % P == a else None


def on_curve(point):
    x, y = point
    return (-x * x + y * y - 1 - D * x * x * y * y) % P == 0


def add(first, second):
    x1, y1 = first
    x2, y2 = second
    t = D * x1 * x2 * y1 * y2 % P
    x3 = (x1 * y2 + y1 * x2) * pow(1 + t, -1, P) % P
    y3 = (y1 * y2 + x1 * x2) * pow(1 - t, -1, P) % P
    return (x3, y3)


def multiply(k, point):
    result = IDENTITY
    while k:
        if k & 1:
            result = add(result, point)
        point = add(point, point)
        k >>= 1
    return result


def order(point):
    for n in (1, 2, 4, 8):
        if multiply(n, point) == IDENTITY:
            return n
    raise AssertionError("not of small order")


def small_order_points():
    points = []
    # x = 0: y^2 = 1, the identity (0, 1) and the point of order 2, (0, -1).
    points += [(0, 1), (0, P - 1)]
    # y = 0: -x^2 = 1, the two points of order 4, (+-sqrt(-1), 0).
    points += [(SQRT_MINUS_ONE, 0), (P - SQRT_MINUS_ONE, 0)]
    # Doubling (x, y) gives y' = (x^2 + y^2) / (2 + x^2 - y^2): a point of order 8 doubles to
    # y' = 0, so x^2 = -y^2, and on the curve 2 y^2 = 1 - d y^4.
    for discriminant_root in (sqrt(1 + D), P - sqrt(1 + D)):
        y_squared = (-1 + discriminant_root) * pow(D, -1, P) % P
        y = sqrt(y_squared)
        if y is None:
            continue
        for y_value in (y, P - y):
            x = sqrt(-y_value * y_value)
            points += [(x, y_value), (P - x, y_value)]
    return points


def encodings(point):
    """(name suffix, 32 bytes) for every encoding a decoder reads as point."""
    x, y = point
    sign = x & 1
    found = [("", y | sign << 255)]
    if x == 0:
        found.append((", x sign bit set", y | 1 << 255))
    if y + P < 2**255:
        found.append((", y + p", (y + P) | sign << 255))
        if x == 0:
            found.append((", y + p, x sign bit set", (y + P) | 1 << 255))
    return [(name, value.to_bytes(32, "little")) for name, value in found]


def main():
    points = small_order_points()
    assert len(set(points)) == 8
    assert all(on_curve(point) and multiply(8, point) == IDENTITY for point in points)
    assert sorted(order(point) for point in points) == [1, 2, 4, 4, 8, 8, 8, 8]
    # Closed under addition: the whole group of order 8, nothing missing.
    assert all(add(a, b) in points for a in points for b in points)
    # l times any curve point is of small order, and always one of these.
    rng = random.Random(25519)
    tried = 0
    while tried < 32:
        y = rng.randrange(P)
        x = sqrt((y * y - 1) * pow(D * y * y + 1, -1, P))
        if x is None:
            continue
        tried += 1
        assert multiply(L, (x, y)) in points
    for point in points:
        print_encodings(point)


def print_encodings(point):
    x, y = point
    if x == 0:
        name = "identity (0, 1)" if y == 1 else "order 2 (0, -1)"
    else:
        name = f"order {order(point)}"
        if y != 0:
            name += ", y odd" if y & 1 else ", y even"
        name += ", x odd" if x & 1 else ", x even"
    for suffix, encoded in encodings(point):
        print(f"{name}{suffix}: {encoded.hex()}")


if __name__ == "__main__":
    main()
