# A second, independent model of the ridge width map: the smoothed grey image and the small
# orientation map in, the full-size width map out, compared pixel by pixel with the extractor's
# image of the same stage.
#
#   python3 width_model.py STAGES/05_mergeImage.pgm STAGES/02_fe2_B3FA_ortImageBy2Image.pgm \
#       STAGES/06_ridgeWidthMap.pgm
import sys, math

def readpgm(p):
    d = open(p, 'rb').read()
    parts = d.split(b'\n', 3)
    w, h = map(int, parts[1].split())
    pix = parts[3][:w * h]
    return w, h, [list(pix[y * w:(y + 1) * w]) for y in range(h)]

Lb = {}
for o in range(0, 5): Lb[o] = 128
for o in range(5, 8): Lb[o] = 130
for o in range(8, 11): Lb[o] = 132
for o in range(11, 14): Lb[o] = 135
for o in range(14, 17): Lb[o] = 139
for o in range(17, 19): Lb[o] = 143
for o in range(19, 22): Lb[o] = 148
for o in range(22, 24): Lb[o] = 154
for o in range(24, 26): Lb[o] = 160
for o in range(26, 28): Lb[o] = 167
for o in range(28, 30): Lb[o] = 174
Lb[30] = 181
def L(o):
    if o > 60: o -= 60
    if o > 30: o = 60 - o
    return Lb[o]

def offs(o, k):
    t = math.radians(1.5 * o)
    px, py = math.sin(t), -math.cos(t)
    if abs(px) < 1e-12: px = 0.0
    if abs(py) < 1e-12: py = 0.0
    if abs(abs(px) - abs(py)) < 1e-12: py = math.copysign(abs(px), py)
    m = max(abs(px), abs(py))
    return math.floor(k * py / m + 0.5), math.floor(k * px / m + 0.5)

def raw_width(I, cy, cx, o):
    p = [0] * 25
    p[12] = I[cy][cx]
    for k in range(1, 13):
        dr, dc = offs(o, k)
        p[12 + k] = I[cy + dr][cx + dc]
        p[12 - k] = I[cy - dr][cx - dc]
    d = [5 * (p[n + 3] - p[n + 1]) + 3 * (p[n + 4] - p[n]) for n in range(21)]
    def neg(n): return d[n] < 0 and (d[n + 1] > 0 or (d[n + 1] == 0 and d[n + 2] > 0))
    def pos(n): return d[n] > 0 and (d[n + 1] < 0 or (d[n + 1] == 0 and d[n + 2] < 0))
    s = e = 0; first = last = 0
    for n in range(19):
        if s == 0:
            if neg(n): s = -1; e += 1; first = last = n
            elif pos(n): s = 1; e += 1; first = last = n
        elif s == 1:
            if neg(n): s = -1; e += 1; last = n
        else:
            if pos(n): s = 1; e += 1; last = n
    if s == 1 and d[19] < 0 and d[20] > 0: e += 1; last = 19
    elif s == -1 and d[19] > 0 and d[20] < 0: e += 1; last = 19
    if e < 3: return 0
    per = ((e - 1) * 64 + 2 * L(o) * (last - first)) // ((e - 1) * 128)
    return min(12, max(4, per)) - 3

def imode(s):
    k = 1
    for v in range(2, 10):
        if s[v - 1] >= s[k - 1]: k = v
    a = s[k - 2] if k > 1 else 0
    b = s[k] if k < 9 else 0
    n = a + s[k - 1] + b; g = abs(b - a)
    shift = 0 if n == 0 else min(2, (8 * g + n) // (2 * n))
    return 4 * k + shift if b >= a else 4 * k - shift

def main():
    w, h, I = readpgm(sys.argv[1])
    _, _, O = readpgm(sys.argv[2])   # 84 x 119 map
    _, _, U = readpgm(sys.argv[3])   # the extractor's width map
    R, C = 119, 84
    Wm = [[0] * C for _ in range(R)]
    for i in range(4, 115):
        for j in range(4, 80):
            if O[i][j] < 128: Wm[i][j] = raw_width(I, 3 * i + 2, 3 * j + 2, O[i][j])
    Q = [[0] * C for _ in range(R)]
    for y in range(3, R - 3):
        for c in range(3, C - 3):
            if O[y][c] >= 128: continue
            cnt = [0] * 9
            for yy in range(y - 3, y + 4):
                for xx in range(c - 3, c + 4):
                    v = Wm[yy][xx]
                    if v: cnt[v - 1] += 1
            Q[y][c] = imode(cnt) * 4
    out = [row[:] for row in Wm]
    for y in range(R):
        for x in range(C):
            if O[y][x] >= 128: continue
            s = n = 0
            for yy in range(max(0, y - 3), min(R, y + 4)):
                for xx in range(max(0, x - 3), min(C, x + 4)):
                    if Q[yy][xx]: s += Q[yy][xx]; n += 1
            out[y][x] = (s + n // 2) // n if n else 0
    full = [[0] * w for _ in range(h)]
    for i in range(R):
        for j in range(C):
            for y in range(3 * i + 1, 3 * i + 4):
                for x in range(3 * j + 1, 3 * j + 4):
                    if y < h and x < w: full[y][x] = out[i][j]
    bad = sum(1 for y in range(h) for x in range(w) if full[y][x] != U[y][x])
    print("width map differs at %d pixels" % bad)
    sys.exit(1 if bad else 0)

main()
