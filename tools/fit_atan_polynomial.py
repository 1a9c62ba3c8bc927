#!/usr/bin/env python3
"""Fits the odd polynomial of the depth kernels' atan and measures its error.

The kernels reduce atan2(y, x) to atan(t) with |t| <= tan(pi/8) (1 + 3.7e-6) and evaluate

    atan(t) ~= t + (t * z) * Q(z),  z = t * t,

with Q of degree N - 1 split into its even and odd halves, in double, without fused
multiply-add; the octant's angle k pi/4 is then added in one step.
This script fits Q by Remez exchange on the relative error of atan (in 80-digit
arithmetic), rounds the coefficients to double, and then measures in double
arithmetic, exactly as the kernels compute:

  1. the polynomial's relative error on a dense grid of [0, tan(pi/8)];
  2. the error of the complete atan2 over every input the sensor can deliver
     (x, y multiples of 16 in -32752..32752), in units in the last place of
     the double result, against a high-precision atan2;
  3. how close the exact angle of any input comes to a float rounding
     midpoint, which bounds the error a kernel may have and still round to
     the same float as the reference;
  4. input by input, how many angles round to another float than the exact
     angle does: the kernels are exact when this is 0, even where the error
     of 2. exceeds the margin of 3. (the test suite checks the same on the
     kernels themselves).

Usage: fit_atan_polynomial.py [TERMS]   (TERMS is N, default 8, what the kernels use)
       fit_atan_polynomial.py --check [HEADER]

Needs mpmath and numpy; prints the coefficients as C++ to paste into
src/device/hqvga_depth_block.hpp. With --check it fits as many terms as the
header has and fails unless every coefficient there is the fit's, rounded to
double (the test command runs this, so a hand-edited coefficient or a change
to the fit that leaves the header behind is caught).
"""

import pathlib
import re
import sys

import mpmath as mp
import numpy as np

mp.mp.dps = 80
TAN_PI_8 = mp.tan(mp.pi / 8)
Z_MAX = TAN_PI_8**2


def target(z):
    """Q's ideal value: (atan(t) - t) / t^3 with t = sqrt(z)."""
    if z == 0:
        return mp.mpf(-1) / 3
    t = mp.sqrt(z)
    return (mp.atan(t) - t) / (t * z)


def weight(z):
    """Turns an error in Q into the relative error of atan: t^3 / atan(t)."""
    if z == 0:
        return mp.mpf(0)
    t = mp.sqrt(z)
    return t * z / mp.atan(t)


def horner(coefficients, z):
    q = coefficients[-1]
    for c in reversed(coefficients[:-1]):
        q = q * z + c
    return q


def remez(terms, iterations=30, grid=4000):
    """Minimax Q of `terms` coefficients for the weighted error on (0, Z_MAX]."""
    # Start from Chebyshev extrema, kept off z = 0 where the weight vanishes.
    points = [Z_MAX * (1 - mp.cos(mp.pi * (k + 0.5) / (terms + 1))) / 2 for k in range(terms + 1)]
    samples = [Z_MAX * (1 - mp.cos(mp.pi * k / grid)) / 2 for k in range(1, grid + 1)]
    targets = [target(z) for z in samples]
    weights = [weight(z) for z in samples]
    coefficients, level = None, None
    for _ in range(iterations):
        # Solve w(z_i) (Q(z_i) - g(z_i)) = (-1)^i E at the reference points.
        a = mp.matrix(terms + 1, terms + 1)
        b = mp.matrix(terms + 1, 1)
        for i, z in enumerate(points):
            w = weight(z)
            for j in range(terms):
                a[i, j] = w * z**j
            a[i, terms] = -((-1) ** i)
            b[i] = w * target(z)
        solution = mp.lu_solve(a, b)
        coefficients = [solution[j] for j in range(terms)]
        level = abs(solution[terms])
        errors = [w * (horner(coefficients, z) - g) for z, w, g in zip(samples, weights, targets)]
        # New reference: the extreme error of each run of one sign.
        extrema, run = [], [0]
        for k in range(1, len(samples)):
            if (errors[k] >= 0) == (errors[run[0]] >= 0):
                run.append(k)
            else:
                extrema.append(max(run, key=lambda i: abs(errors[i])))
                run = [k]
        extrema.append(max(run, key=lambda i: abs(errors[i])))
        while len(extrema) > terms + 1:
            # Drop the smaller end so the sign still alternates.
            if abs(errors[extrema[0]]) < abs(errors[extrema[-1]]):
                extrema.pop(0)
            else:
                extrema.pop()
        if len(extrema) < terms + 1:
            break
        points = [samples[k] for k in extrema]
        peak = max(abs(e) for e in errors)
        if peak - level < level * mp.mpf("1e-6"):
            break
    return coefficients, level


def atan_double(t, coefficients):
    """The kernels' polynomial in double (NumPy float64, no contraction):
    Q(z) = E(z^2) + z O(z^2), the even- and odd-indexed coefficients each by
    Horner's rule in w = z^2, two independent chains of half the length."""
    z = t * t
    w = z * z
    top = len(coefficients) - 1
    even_top = top - top % 2
    odd_top = top - 1 + top % 2
    even = np.full_like(t, coefficients[even_top])
    for k in range(even_top - 2, -1, -2):
        even = even * w + coefficients[k]
    odd = np.full_like(t, coefficients[odd_top])
    for k in range(odd_top - 2, 0, -2):
        odd = odd * w + coefficients[k]
    return t + (t * z) * (even + z * odd)


TAN_PI_8_Q16 = 27146  # the kernels' fold threshold, tan(pi/8) 2^16 rounded
PI_4 = float(mp.pi / 4)


def atan2_double(y, x, coefficients):
    """The kernels' atan2, operation for operation: the octant on the samples
    at half scale as 16-bit integers (exact but for the fold test), then
    double."""
    yi, xi = y.astype(np.int64) // 2, x.astype(np.int64) // 2
    ax, ay = np.abs(xi), np.abs(yi)
    swap = ay > ax
    mn, mx = np.where(swap, ax, ay), np.where(swap, ay, ax)
    fold = mn > (mx * TAN_PI_8_Q16) >> 16
    magnitude = np.where(fold, mn - mx, mn)
    den = np.where(fold, mn + mx, mx)
    den = np.where(den < 1, 1, den)
    octant = np.where(fold, 1, 0)
    octant = np.where(swap, 2 - octant, octant)
    octant = np.where(xi < 0, 4 - octant, octant)
    y_negative = yi < 0
    k = np.where(y_negative, -octant, octant)
    num = np.where(swap ^ (xi < 0) ^ y_negative, -magnitude, magnitude)
    t = num.astype(np.float64) / den.astype(np.float64)
    return k.astype(np.float64) * PI_4 + atan_double(t, coefficients)


HEADER = pathlib.Path(__file__).resolve().parent.parent / "src/device/hqvga_depth_block.hpp"


def header_coefficients(path):
    """The doubles of kAtanCoefficients[] in the header, in order."""
    match = re.search(r"kAtanCoefficients\[\]\s*=\s*\{([^}]*)\}", path.read_text())
    if not match:
        raise SystemExit(f"{path}: no kAtanCoefficients[] = {{...}} found")
    return [float(v) for v in match.group(1).replace("\n", " ").split(",") if v.strip()]


def check(path):
    """0 when the header holds exactly the fit's coefficients, else 1."""
    written = header_coefficients(path)
    fitted = [float(c) for c in remez(len(written))[0]]
    wrong = [(k, w, f) for k, (w, f) in enumerate(zip(written, fitted)) if w != f]
    for k, w, f in wrong:
        print(f"coefficient {k}: {w!r} in {path.name}, {f!r} fitted")
    print(f"{len(written)} coefficients in {path}: "
          f"{'the fit' if not wrong else f'{len(wrong)} differ from the fit'}")
    return 1 if wrong else 0


def main():
    if sys.argv[1:2] == ["--check"]:
        sys.exit(check(pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else HEADER))
    terms = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    coefficients, level = remez(terms)
    doubles = [float(c) for c in coefficients]
    print(f"Q of {terms} terms (atan of degree {2 * terms + 1}), minimax relative error "
          f"{mp.nstr(level, 3)} before rounding to double")

    # 1. The polynomial alone, in double, on a dense grid of the reduced range.
    # The fold threshold, 27 146 / 2^16, lets |t| pass tan(pi/8) by 3.7e-6 of it.
    t = np.linspace(0.0, float(TAN_PI_8) * (1 + 2.0**-18), 200001)[1:]
    exact = np.array([mp.atan(mp.mpf(float(v))) for v in t[::20]], dtype=object)
    got = atan_double(t[::20], doubles)
    ulp = np.spacing(got)
    err = np.array([float((mp.mpf(float(g)) - e) / mp.mpf(float(u)))
                    for g, e, u in zip(got, exact, ulp)])
    print("polynomial in double on (0, tan(pi/8) (1 + 2^-18)]: "
          f"max error {np.max(np.abs(err)):.3f} ulp over {len(err)} points")

    # 2. and 3. Every input pair, against atan2 in extended precision.
    if np.finfo(np.longdouble).nmant < 60:
        print("no extended long double here: skipping the all-inputs measurement")
        return
    steps = np.arange(-2047, 2048, dtype=np.float64) * 16
    worst_ulp, closest_midpoint, wrong_floats = 0.0, np.inf, 0
    for yv in steps:
        y = np.full_like(steps, yv)
        got = atan2_double(y, steps, doubles)
        exact = np.arctan2(y.astype(np.longdouble), steps.astype(np.longdouble))
        ulp = np.spacing(np.abs(got))
        nonzero = exact != 0
        e = np.abs((got.astype(np.longdouble) - exact) / ulp)[nonzero]
        worst_ulp = max(worst_ulp, float(np.max(e)))
        # Distance of the exact angle from the nearest float midpoint, in
        # double ulps of the angle.
        f = exact.astype(np.float32)
        lower = np.where(f.astype(np.longdouble) <= exact, f,
                         np.nextafter(f, np.float32(-np.inf)))
        mid = (lower.astype(np.longdouble)
               + np.nextafter(lower, np.float32(np.inf)).astype(np.longdouble)) / 2
        d = np.abs(exact - mid) / ulp
        closest_midpoint = min(closest_midpoint, float(np.min(d[nonzero])))
        wrong_floats += int(np.count_nonzero(got.astype(np.float32) != f))
    print(f"atan2 in double over all 4095 x 4095 inputs: max error {worst_ulp:.3f} ulp")
    print(f"exact angles keep at least {closest_midpoint:.1f} double ulps from a float midpoint")
    print(f"inputs whose angle rounds to another float than the exact angle: {wrong_floats}")

    print("\nconstexpr double kAtanCoefficients[] = {")
    for c in doubles:
        print(f"    {c!r},")
    print("};")


if __name__ == "__main__":
    main()
