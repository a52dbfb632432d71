#!/usr/bin/env python3
"""An independent reference for the built-in clip sounds and the failure sound.

Each recipe is written out again here, from the description of the sounds rather than from the C++ code, in
single precision: every intermediate result is rounded to a 32-bit float, and sin/exp are taken in double
precision and rounded (a float libm may differ by an ulp, hence the tolerance).

usage: synth_ref.py --check DIR   DIR holds <id>.wav at volume 1 for every built-in id and failed.wav;
                                  checks lengths, headers, the peak and every sample (within 2 LSB).
       synth_ref.py --write DIR   writes the reference WAVs there.
"""
import math
import struct
import sys
from pathlib import Path

RATE = 44100.0
TOLERANCE = 2
PEAK = 10485  # 0.32 x 32767, truncated


def f(x):
    """x rounded to the nearest 32-bit float."""
    return struct.unpack('<f', struct.pack('<f', x))[0]


TWO_PI = f(2.0 * f(math.pi))


def mul(*xs):
    out = xs[0]
    for x in xs[1:]:
        out = f(out * x)
    return out


def add(a, b):
    return f(a + b)


def sub(a, b):
    return f(a - b)


def div(a, b):
    return f(a / b)


def fsin(x):
    return f(math.sin(x))


def fexp(x):
    return f(math.exp(x))


def frac(x):
    return f(x - math.floor(x))


def t_of(i):
    return div(f(i), RATE)


def ramp(t, seconds):
    return min(div(t, f(seconds)), 1.0)


def fall(i, n):
    return min(div(f(n - i), 441.0), 1.0)


def tone(buf, start, freq, dur, decay, square=False):
    first = int(mul(f(start), RATE))
    n = int(mul(f(dur), RATE))
    if len(buf) < first + n:
        buf.extend([0.0] * (first + n - len(buf)))
    for i in range(n):
        t = t_of(i)
        p = frac(mul(f(freq), t))
        wave = (0.6 if p < 0.5 else -0.6) if square else fsin(mul(TWO_PI, p))
        env = mul(fexp(mul(f(-decay), t)), ramp(t, 0.004), fall(i, n))
        buf[first + i] = add(buf[first + i], mul(env, f(wave)))
    return buf


def chime():
    b = tone([], 0, 880, 0.07, 9)
    return tone(b, 0.07, 1318.5, 0.12, 9)


def blip():
    b = tone([], 0, 1046.5, 0.05, 20, True)
    b = tone(b, 0.06, 1046.5, 0.05, 20, True)
    return tone(b, 0.12, 1568, 0.05, 20, True)


def arcade():
    b = tone([], 0, 987.8, 0.07, 6, True)
    return tone(b, 0.07, 1318.5, 0.22, 7, True)


def soft():
    b = tone([], 0, 523.3, 0.18, 7)
    return tone(b, 0.12, 659.3, 0.3, 6)


def ding():
    n = 26460
    b = [0.0] * n
    for gain, freq, decay in ((1.0, 1046.5, 5), (0.5, 2888.34, 8), (0.25, 5651.1, 12)):
        for i in range(n):
            t = t_of(i)
            env = mul(f(gain), ramp(t, 0.004), fall(i, n))
            v = mul(env, fsin(mul(TWO_PI, frac(mul(f(freq), t)))), fexp(mul(f(-decay), t)))
            b[i] = add(b[i], v)
    return b


def marimba():
    n = 11025
    b = []
    for offset, freq in ((0, 784), (3528, 987.8), (7056, 1174.7)):
        b.extend([0.0] * (offset + n - len(b)))
        for i in range(n):
            t = t_of(i)
            q = frac(mul(f(freq), t))
            env = mul(fexp(mul(-16.0, t)), ramp(t, 0.004), fall(i, n))
            wave = add(fsin(mul(TWO_PI, q)), mul(0.25, fsin(mul(TWO_PI, frac(mul(4.0, q))))))
            b[offset + i] = add(b[offset + i], mul(env, wave))
    return b


def chirp(n, freq, sample):
    out, p = [], 0.0
    for i in range(n):
        t = t_of(i)
        p = frac(add(p, div(freq(t), RATE)))
        out.append(sample(t, p))
    return out


def laser():
    return chirp(9702, lambda t: add(mul(1800.0, fexp(mul(-9.0, t))), 220.0),
                 lambda t, p: mul(fexp(mul(-11.0, t)), ramp(t, 0.002),
                                  add(mul(0.5, fsin(mul(TWO_PI, p))), mul(0.5, sub(mul(2.0, p), 1.0)))))


def pop():
    return chirp(3969, lambda t: add(mul(700.0, fexp(mul(-45.0, t))), 300.0),
                 lambda t, p: mul(fexp(mul(-38.0, t)), ramp(t, 0.002), fsin(mul(TWO_PI, p))))


def powerup():
    b = chirp(13230, lambda t: mul(add(1.0, mul(7.0, t)), 330.0),
              lambda t, p: mul(max(sub(1.0, div(t, f(0.3))), 0.0), ramp(t, 0.005), 0.36 if p < 0.5 else -0.36))
    return tone(b, 0.24, 2093, 0.18, 10)


def shutter():
    b = [0.0] * 7056
    s = 0x2545F491

    def draw():
        nonlocal s
        s ^= (s << 13) & 0xFFFFFFFF
        s ^= s >> 17
        s ^= (s << 5) & 0xFFFFFFFF
        return sub(div(mul(2.0, f(s)), 4294967296.0), 1.0)

    for offset, gain, decay in ((0, 1.0, 120), (3307, 0.7, 90)):
        prev = 0.0
        for i in range(2646):
            v = draw()
            d = sub(v, prev)
            prev = v
            b[offset + i] = add(b[offset + i], mul(f(gain), fexp(mul(f(-decay), t_of(i))), d))
    return b


def failed():
    b = tone([], 0, 330, 0.09, 9)
    return tone(b, 0.09, 262, 0.16, 9)


SOUNDS = {'chime': chime, 'pop': pop, 'ding': ding, 'shutter': shutter, 'arcade': arcade, 'soft': soft,
          'laser': laser, 'marimba': marimba, 'powerup': powerup, 'blip': blip, 'failed': failed}


def pcm(samples, volume=1.0):
    peak = max([abs(s) for s in samples if s == s] + [f(0.000001)])
    out = []
    for s in samples:
        v = min(max(mul(div(s, peak), f(volume), f(0.32)), -1.0), 1.0)
        out.append(int(mul(v, 32767.0)))
    return out


def header(count):
    data = 2 * count
    return (b'RIFF' + struct.pack('<I', 36 + data) + b'WAVEfmt ' +
            struct.pack('<IHHIIHH', 16, 1, 1, 44100, 88200, 2, 16) + b'data' + struct.pack('<I', data))


def check(folder):
    problems = []
    for name, make in SOUNDS.items():
        path = folder / f'{name}.wav'
        if not path.exists():
            problems.append(f'{name}: {path} is missing')
            continue
        got = path.read_bytes()
        want = pcm(make())
        if got[:44] != header(len(want)):
            problems.append(f'{name}: header {got[:44].hex()} differs from {header(len(want)).hex()}')
            continue
        samples = struct.unpack(f'<{(len(got) - 44) // 2}h', got[44:44 + (len(got) - 44) // 2 * 2])
        if len(samples) != len(want):
            problems.append(f'{name}: {len(samples)} samples, the reference has {len(want)}')
            continue
        peak = max(abs(s) for s in samples)
        if peak != PEAK:
            problems.append(f'{name}: peak {peak}, expected {PEAK}')
        worst = max(range(len(want)), key=lambda i: abs(samples[i] - want[i]))
        if abs(samples[worst] - want[worst]) > TOLERANCE:
            problems.append(f'{name}: sample {worst} is {samples[worst]}, the reference {want[worst]}')
        print(f'{name}: {len(samples)} samples, peak {peak}, largest difference {abs(samples[worst] - want[worst])}')
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


def write(folder):
    folder.mkdir(parents=True, exist_ok=True)
    for name, make in SOUNDS.items():
        want = pcm(make())
        (folder / f'{name}.wav').write_bytes(header(len(want)) + struct.pack(f'<{len(want)}h', *want))
    return 0


def main(argv):
    if len(argv) != 3 or argv[1] not in ('--check', '--write'):
        print(__doc__, file=sys.stderr)
        return 2
    folder = Path(argv[2])
    return check(folder) if argv[1] == '--check' else write(folder)


if __name__ == '__main__':
    sys.exit(main(sys.argv))
