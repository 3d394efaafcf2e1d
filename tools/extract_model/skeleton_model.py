# A second, independent model of hole removal, thinning, skeleton clean-up, minutia candidates,
# filtering and selection, kept deliberately plain (no shared code with the C++ stages) to
# cross-check the extractor on real prints. Input: the "binarization2" and "ortImageBy2Image"
# stage images (PGM, as the developer tool writes them); output: the selected minutiae in the
# tool's format.
#
#   python3 skeleton_model.py STAGES/14_binarization2.pgm STAGES/03_ortImageBy2Image.pgm
import sys
from collections import deque

def readpgm(p):
    d = open(p, 'rb').read()
    parts = d.split(b'\n', 3)
    w, h = map(int, parts[1].split())
    pix = parts[3][:w * h]
    return w, h, [list(pix[y * w:(y + 1) * w]) for y in range(h)]

W = H = 0

# ---------------- fixed-point helpers ----------------
import math
ATAN = [[0] * 128 for _ in range(128)]
DIST = [[0] * 128 for _ in range(128)]
for a in range(128):
    for b in range(128):
        ATAN[a][b] = int(math.floor(math.atan2(a, b) * 120 / math.pi + 0.5)) if (a or b) else 0
        DIST[a][b] = int(math.floor(math.sqrt(a * a + b * b) + 0.5))

def fast_atan2(a, b):
    A, B = abs(a), abs(b)
    while max(A, B) >= 128:
        A >>= 1; B >>= 1
    v = ATAN[A][B]
    if a >= 0 and b >= 0: return v
    if a >= 0 and b < 0: return 120 - v
    if a < 0 and b < 0: return 120 + v
    return 0 if v == 0 else 240 - v

def int_sqrt(n):
    r = 0
    while (r + 1) * (r + 1) <= n: r += 1
    return r

def cdiff(a, b):
    d = abs(a - b)
    return 240 - d if d > 120 else d

# ---------------- hole removal ----------------
def fill4(img, y0, x0, old, new, box=None):
    if img[y0][x0] != old: return None
    by0, by1, bx0, bx1 = box if box else (0, H, 0, W)
    img[y0][x0] = new
    q = deque([(y0, x0)]); n = 1
    while q:
        y, x = q.popleft()
        for dy, dx in ((1, 0), (0, 1), (-1, 0), (0, -1)):
            yy, xx = y + dy, x + dx
            if by0 <= yy < by1 and bx0 <= xx < bx1 and img[yy][xx] == old:
                img[yy][xx] = new; n += 1; q.append((yy, xx))
    return n

def fill8(img, y0, x0, old, new, box):
    if img[y0][x0] != old: return
    by0, by1, bx0, bx1 = box
    img[y0][x0] = new
    q = deque([(y0, x0)])
    while q:
        y, x = q.popleft()
        for dy, dx in ((1, 0), (1, 1), (0, 1), (-1, 1), (-1, 0), (-1, -1), (0, -1), (1, -1)):
            yy, xx = y + dy, x + dx
            if by0 <= yy < by1 and bx0 <= xx < bx1 and img[yy][xx] == old:
                img[yy][xx] = new; q.append((yy, xx))

def delete_small_hole(img):
    for y in range(H):
        for x in range(W):
            if img[y][x] == 255:
                n = fill4(img, y, x, 255, 2)
                if n < 30: fill4(img, y, x, 2, 0)
    for y in range(H):
        for x in range(W):
            if img[y][x] != 0: img[y][x] = 255

# ---------------- thinning ----------------
THIN = set([0x01, 0x03, 0x07, 0x0F, 0x1C, 0x1E, 0x1F, 0x27, 0x2F, 0x3C, 0x3E, 0x40, 0x60, 0x70, 0x78,
            0x7C, 0x81, 0x83, 0x87, 0x8F, 0x9C, 0x9E, 0xA7, 0xBC, 0xC0, 0xC1, 0xC3, 0xC7, 0xE0, 0xE1,
            0xE3, 0xF0, 0xF1, 0xF8])
PLAIN = [(0, -1), (1, -1), (1, 0), (1, 1), (0, 1), (-1, 1), (-1, 0), (-1, -1)]  # (dx, dy) per bit
ROT = [(0, 1), (-1, 1), (-1, 0), (-1, -1), (0, -1), (1, -1), (1, 0), (1, 1)]

def ncode(img, x, y, order):
    c = 0
    for bit, (dx, dy) in enumerate(order):
        c |= img[y + dy][x + dx] & (1 << bit)
    return c

def thin(img):
    scratch = [r[:] for r in img]
    flags = [[0] * H, [0] * H]
    changed = 1; left = 6
    while changed:
        left -= 1; changed = 0
        for sp, order in ((0, PLAIN), (1, ROT)):
            for y in range(1, H - 1):
                if flags[sp][y]: continue
                flags[sp][y] = 1
                for x in range(1, W - 1):
                    if scratch[y][x] == 0 and ncode(img, x, y, order) in THIN:
                        scratch[y][x] = 255; changed += 1; flags[sp][y] = 0
            for y in range(H): img[y] = scratch[y][:]
        if left == 0: break
    return img

# ---------------- skeleton clean-up ----------------
def cleanup(S):
    x0, y0, x1, y1 = 0, 0, W, H
    for x in range(x0 + 1, x1 - 1):
        S[y0 + 1][x] = 0; S[y1 - 2][x] = 0
    for y in range(y0 + 1, y1 - 1):
        S[y][x0 + 1] = 0; S[y][x1 - 2] = 0
    while True:
        for y in range(y0 + 2, y1 - 2):
            for x in range(x0 + 2, x1 - 2):
                if S[y][x] == 3: S[y][x] = 0
                elif S[y][x] == 2: S[y][x] = 1
        B = [r[:] for r in S]
        removed = False
        for y in range(y0 + 2, y1 - 2):
            for x in range(x0 + 2, x1 - 2):
                if S[y][x] != 1: continue
                if B[y - 1][x] and B[y][x - 1] and B[y][x + 1] and B[y + 1][x]: continue
                n = sum(1 for dy in (-1, 0, 1) for dx in (-1, 0, 1) if (dy or dx) and B[y + dy][x + dx])
                if n < 2:
                    S[y][x] = 2; continue
                ring = [S[y][x + 1], S[y - 1][x + 1], S[y - 1][x], S[y - 1][x - 1], S[y][x - 1],
                        S[y + 1][x - 1], S[y + 1][x], S[y + 1][x + 1]]
                p = [v != 0 for v in ring]
                k = 0
                for i in (0, 2, 4, 6):
                    if not p[i] and (p[(i + 1) % 8] or p[(i + 2) % 8]): k += 1
                if k != 1:
                    S[y][x] = 2; continue
                E, NE, N, NW, Wv, SW, So, SE = p
                stay = False
                if S[y - 1][x] == 3 and (NW or Wv) != ((not E) and (not NE)): stay = True
                if S[y][x - 1] == 3 and (SW or So) != ((not N) and (not NW)): stay = True
                if stay: continue
                S[y][x] = 3; removed = True
        if not removed: break
    for y in range(y0 + 2, y1 - 2):
        for x in range(x0 + 2, x1 - 2):
            S[y][x] = 1 if S[y][x] in (1, 2) else 0

# ---------------- candidates ----------------
SR = [1, 1, 0, -1, -1, -1, 0, 1]
SC = [0, 1, 1, 1, 0, -1, -1, -1]
BRIDGE = set([0x17, 0x1B, 0x1D, 0x33, 0x37, 0x39, 0x3B, 0x3D, 0x47, 0x4E, 0x4F, 0x5C, 0x5E, 0x5F, 0x63,
              0x66, 0x67, 0x6C, 0x6E, 0x6F, 0x71, 0x73, 0x74, 0x76, 0x77, 0x79, 0x7B, 0x7D, 0x8D, 0x93,
              0x97, 0x99, 0x9B, 0x9D, 0xB1, 0xB3, 0xB7, 0xB9, 0xBB, 0xBD, 0xC5, 0xC6, 0xCC, 0xCD, 0xCE,
              0xD1, 0xD3, 0xD7, 0xD8, 0xD9, 0xDB, 0xDC, 0xDD, 0xDE, 0xE4, 0xE5, 0xE6, 0xEC, 0xED, 0xEE,
              0xF4, 0xF5, 0xF6])
JOIN = [0, 92, 92, 93, 93, 93, 94, 95, 96, 98, 100, 102, 103, 104, 105, 105]

def val(S, y, x):
    return S[y][x] if 0 <= y < H and 0 <= x < W else 0

def classify(S):
    for y in range(H):
        for x in range(W):
            if S[y][x] != 1: continue
            ring = [val(S, y, x + 1), val(S, y - 1, x + 1), val(S, y - 1, x), val(S, y - 1, x - 1),
                    val(S, y, x - 1), val(S, y + 1, x - 1), val(S, y + 1, x), val(S, y + 1, x + 1)]
            b = [1 if v else 0 for v in ring]
            t = sum(1 for i in range(8) if b[i] != b[(i + 1) % 8]); n = sum(b)
            if t == 4: continue
            if t == 0 or n > 4: S[y][x] = 0; continue
            if t == 2: S[y][x] = 2
            elif t == 6: S[y][x] = 3 if n < 4 else 4
            elif t == 8: S[y][x] = 4

def trace(S, y, x, arrival, maxlen):
    pts = [(y, x)]; cur = val(S, y, x)
    if maxlen < 2: return pts, cur
    while cur == 1 and len(pts) < maxlen:
        back = (arrival - 4) & 7
        best = None; bv = -1
        for s in range(8):
            if s == back: continue
            if len(pts) == 1 and s in (((back + 1) & 7), ((back - 1) & 7)): continue
            v = val(S, y + SR[s], x + SC[s])
            if v > bv: best, bv = s, v
        if bv == 0: return pts, 0
        y += SR[best]; x += SC[best]; pts.append((y, x)); arrival = best; cur = bv
    return pts, cur

def branches(S, y, x, maxlen, limit=3):
    out = []
    for s in range(8):
        if len(out) >= limit: break
        v = val(S, y + SR[s], x + SC[s])
        if v == 0: continue
        if v == 1:
            pts, _ = trace(S, y + SR[s], x + SC[s], s, maxlen - 1)
        else:
            pts = [(y + SR[s], x + SC[s])]
        out.append([(y, x)] + pts)
    return out

def line_points(r0, c0, r1, c1):
    dr, dc = r1 - r0, c1 - c0
    n = max(abs(dr), abs(dc))
    pts = [(r0, c0)]
    if n == 0: return pts
    cmaj = abs(dr) <= abs(dc)
    maj, mnr = (c0, r0) if cmaj else (r0, c0)
    step = 1 if (dc if cmaj else dr) > 0 else -1
    md = dr if cmaj else dc
    half = (n + 1) // 2; err = 0
    for k in range(1, n):
        maj += step; err += md
        if err >= half or err <= -half:
            if err <= 0: mnr -= 1; err += n
            else: mnr += 1; err -= n
        pts.append((mnr, maj) if cmaj else (maj, mnr))
    pts.append((r1, c1))
    return pts

def refine(S, Bn, y, x):
    brs = branches(S, y, x, 10)
    hits = []
    for bi, br in enumerate(brs):
        for k, (py, px) in enumerate(br[:4]):
            if not (2 <= py <= H - 2 and 2 <= px <= W - 2): continue
            if ncode(Bn, px, py, PLAIN) in BRIDGE:
                hits.append((bi, k)); break
    if len(hits) != 1: return 255, y, x
    bi, h = hits[0]; br = brs[bi]
    S[br[h][0]][br[h][1]] = 0; Bn[br[h][0]][br[h][1]] = 255
    for k in range(h, 0, -1): S[br[k][0]][br[k][1]] = 0
    if h == len(br) - 1: return 254, y, x
    py, px = br[h + 1]
    step = 8
    for s in range(8):
        if val(S, py + SR[s], px + SC[s]): step = s; break
    pts, _ = trace(S, py, px, step, 9)
    if len(pts) < 3: return 254, y, x
    return fast_atan2(pts[-2][1] - px, pts[-2][0] - py), py, px

def find_candidates(S, Bn):
    classify(S)
    cands = []
    for y in range(H):
        for x in range(W):
            code = S[y][x]
            if code not in (2, 3): continue
            if code == 2:
                brs = branches(S, y, x, 10, 1)
                if not brs or len(brs[0]) < 4: continue
                c = [x, y, 1, fast_atan2(brs[0][-1][1] - x, brs[0][-1][0] - y)]
            else:
                brs = branches(S, y, x, 10)
                lens = [len(b) for b in brs] + [0] * (3 - len(brs))
                short = [l < 4 for l in lens]
                if sum(short) == 3 or (sum(short) == 2 and any(l == 10 for l in lens)):
                    for b in brs:
                        if len(b) < 4:
                            for (py, px) in b: S[py][px] = 0
                    S[y][x] = 0
                    continue
                lastlong = [b for b in brs if len(b) >= 4][-1]
                c = [x, y, 2, fast_atan2(lastlong[-1][1] - x, lastlong[-1][0] - y)]
            if len(cands) >= 250: break
            cands.append(c)
    for c in cands:
        if c[2] != 2: continue
        r, ny, nx = refine(S, Bn, c[1], c[0])
        if r == 254: c[3] = 255
        elif r != 255: c[0], c[1], c[2], c[3] = nx, ny, 1, r
    return cands

def connect(S, cands):
    n = len(cands)
    for i in range(n):
        for j in range(i + 1, n):
            a, b = cands[i], cands[j]
            if a[3] == 255: break
            if a[2] != 1 or b[2] != 1 or b[3] == 255: continue
            dc, dr = b[0] - a[0], b[1] - a[1]
            d2 = dc * dc + dr * dr
            if d2 > 225: continue
            if cdiff(a[3], b[3]) < 98: continue
            g = fast_atan2(dc, dr)
            k = min(15, max(1, int_sqrt(d2)))
            lim = JOIN[k]
            if cdiff(g, a[3]) >= lim and cdiff((g + 120) % 240, b[3]) >= lim:
                for (py, px) in line_points(a[1], a[0], b[1], b[0]): S[py][px] = 1
                a[3] = 255; b[3] = 255

# ---------------- filtering ----------------
def any_bg(O, ya, yb, xa, xb):
    for y in range(ya, yb + 1):
        for x in range(xa, xb + 1):
            if O[y][x] >= 128: return True
    return False

def branch_for_direction(S, y, x, s):
    v = S[y + SR[s]][x + SC[s]]
    if v == 1:
        pts, _ = trace(S, y + SR[s], x + SC[s], s, 19)
    else:
        pts = [(y + SR[s], x + SC[s])]
    return [(y, x)] + pts

def ending_dir(S, y, x):
    for s in range(8):
        if val(S, y + SR[s], x + SC[s]):
            br = branch_for_direction(S, y, x, s)
            ly, lx = br[-1]
            if len(br) < 16 or (ly - y) ** 2 + (lx - x) ** 2 < 90: return 255
            return fast_atan2(lx - x, ly - y)
    return 255

def bif_dir(S, y, x):
    dirs = []
    for s in range(8):
        if len(dirs) == 3: break
        if val(S, y + SR[s], x + SC[s]):
            br = branch_for_direction(S, y, x, s)
            if len(br) < 11: return 255
            dirs.append(fast_atan2(br[-1][1] - x, br[-1][0] - y))
    if len(dirs) < 3: return 255
    a, b, c = dirs
    if cdiff(a, b) < cdiff(b, c): pair = (a, b); d = cdiff(a, b)
    else: pair = (b, c); d = cdiff(b, c)
    if cdiff(a, c) < d: pair = (a, c)
    gap = max(cdiff(a, b), cdiff(b, c))
    if gap < 60: return 255
    p, q = pair
    if abs(p - q) <= 120: return (p + q) // 2
    h = (240 - abs(p - q)) // 2
    r = q + h if q > 120 else p + h
    return r - 240 if r >= 240 else r

def crossed(S, r0, c0, r1, c1):
    pts = line_points(r0, c0, r1, c1)
    top = max(0, min(r0, r1) - 1); bot = min(H, max(r0, r1) + 2)
    lef = max(0, min(c0, c1) - 1); rig = min(W, max(c0, c1) + 2)
    sc = {}
    # local copy of the box
    T = [row[:] for row in S]
    dc, dr = c1 - c0, r1 - r0
    if abs(dc) < abs(dr): offs = ((0, -1), (0, 1))
    elif abs(dr) < abs(dc): offs = ((-1, 0), (1, 0))
    elif dc != 0: offs = (((1 if dr > 0 else -1), 0), (0, (1 if dc > 0 else -1)))
    else: offs = None
    box = (top, bot, lef, rig)
    label = 2
    for (py, px) in pts:
        if T[py][px] == 1:
            fill8(T, py, px, 1, label, box); label += 1
        if T[py][px] == 0 and offs:
            (ay, ax), (by, bx) = offs
            y1, x1, y2, x2 = py + ay, px + ax, py + by, px + bx
            if all(top <= yy < bot and lef <= xx < rig for yy, xx in ((y1, x1), (y2, x2))) and T[y1][x1] == 1 and T[y2][x2] == 1:
                fill8(T, y1, x1, 1, label, box)
                if T[y2][x2] == 1: fill8(T, y2, x2, 1, label, box)
                label += 1
    return label - 2

def filter_all(S, O, cands):
    for c in cands:
        if c[3] == 255: continue
        x, y = c[0], c[1]
        if not (8 <= y <= H - 9 and 8 <= x <= W - 9): c[3] = 255; continue
        if any_bg(O, max(1, y - 8), min(H - 3, y + 6), max(1, x - 8), min(W - 4, x + 6)): c[3] = 255; continue
        c[3] = ending_dir(S, y, x) if c[2] == 1 else bif_dir(S, y, x)
    cands = [c for c in cands if c[3] != 255]
    # crowded
    for i, a in enumerate(cands):
        cnt = sum(1 for j, b in enumerate(cands) if j != i and (b[0] - a[0]) ** 2 + (b[1] - a[1]) ** 2 < 400)
        if cnt > 4: a[3] = 255
    # close pairs
    for i, a in enumerate(cands):
        if a[3] == 255: continue
        for j, b in enumerate(cands):
            if j == i or b[3] == 255: continue
            d2 = (b[0] - a[0]) ** 2 + (b[1] - a[1]) ** 2
            opp = abs(((a[3] - b[3]) % 240) - 120) <= 18
            if a[2] == 2 and b[2] == 2 and d2 < 36 and (d2 <= 7 or opp):
                a[3] = b[3] = 255; break
            if d2 <= 20 and opp:
                a[3] = b[3] = 255; break
    # border rows
    listed = [c for c in cands if c[2] == 1 and c[3] != 255 and
              any_bg(O, max(1, c[1] - 17), min(H - 3, c[1] + 15), max(1, c[0] - 17), min(W - 4, c[0] + 15))]
    dirs = [c[3] for c in listed]
    for ri, r in enumerate(listed):
        s = t = None; ds = dt = 0
        for k, c in enumerate(listed):
            if k == ri: continue
            d2 = (c[0] - r[0]) ** 2 + (c[1] - r[1]) ** 2
            if d2 >= 300: continue
            if s is None or d2 < ds: t, dt = s, ds; s, ds = k, d2
            elif t is None or d2 < dt: t, dt = k, d2
        if s is None or t is None: continue
        if cdiff(dirs[ri], dirs[s]) > 10 or cdiff(dirs[ri], dirs[t]) > 10: continue
        cs, ct = listed[s], listed[t]
        aS = fast_atan2(cs[0] - r[0], cs[1] - r[1]); aT = fast_atan2(ct[0] - r[0], ct[1] - r[1])
        if abs(abs(aS - aT) - 120) > 10: continue
        if crossed(S, r[1], r[0], cs[1], cs[0]) <= 0: continue
        if crossed(S, r[1], r[0], ct[1], ct[0]) <= 0: continue
        cs[3] = ct[3] = r[3] = 255
    cands = [c for c in cands if c[3] != 255]
    if len(cands) > 100:
        wts = [((128 - abs(c[0] - 128)) * (180 - abs(c[1] - 180)), i) for i, c in enumerate(cands)]
        order = [i for w_, i in sorted(wts, key=lambda t: (-t[0], t[1])) if w_ > 0][:100]
        cands = [cands[i] for i in order]
    return cands[:100]

def main():
    global W, H
    W, H, B = readpgm(sys.argv[1])
    _, _, O = readpgm(sys.argv[2])
    delete_small_hole(B)
    binary = [r[:] for r in B]
    thin(B)
    S = [[1 if v == 0 else 0 for v in row] for row in B]
    cleanup(S)
    cands = find_candidates(S, binary)
    connect(S, cands)
    for c in filter_all(S, O, cands):
        print("x %3d y %3d direction %3d %s" % (c[0], c[1], c[3], 'ending' if c[2] == 1 else 'bifurcation'))

main()
