"""Judging the position targets a device received, as the simulator's record holds them:
each change against the speed that was commanded, the velocity's change against an
acceleration limit, and a stop ramp's length. Shared by the motion table, the trajectory
action's tests and the operation tests.

Targets are (arrival time in ns, [angle in rad per joint]) in the order they arrived.

What the arrival times tell. The node samples its trajectory at the moment each 2 ms cycle
runs and writes the target at once, so a cycle that comes late on a busy machine carries
that much more motion, and its target arrives that much later: a pair of targets is
allowed motion for the time between their arrivals when that is longer than a cycle (its
own arrival gap, nothing else). One case hides the time: while the simulator is held up,
targets wait in its socket and are then read right behind each other (less than a
quarter of a cycle apart), so the time any of them was late shows only in the gap in
front of the first. Such targets form one arrival with the pair in front of it: each
pair of that arrival may carry the arrival's span, and all of them together no more than
that span (a long gap is spent once, never by the pairs behind it).

Velocities are taken over windows of five cycles or more between targets that arrived on
their own (neither right behind another nor with one right behind them), so that one
late cycle is not an acceleration: such a target left the node moments before it
arrived, and the time between two of them is the time between their samples."""
import math

CYCLE_S = 0.002
# Read less than this after the previous target: it waited in the simulator's socket.
BEHIND_S = CYCLE_S / 4
# A change may be this many times the change per cycle at the commanded speed (jitter of
# the cycle that does not show in the arrival times, a splice's small excess). At 1.2 rad/s
# that is 8.4 mrad: a 7 mrad jump on top of cruise (9.4 mrad) still fails, and the 7.3 and
# 7.7 mrad that a two-core CI machine showed at cruise (3.0 and 3.2 times) pass.
STEP_FACTOR = 3.5
# Velocities over windows of at least this length.
WINDOW_S = 5 * CYCLE_S
# A target that arrived within half of this of its cycle's usual moment left the node
# just before.
ON_TIME_S = 0.3e-3
# The acceleration limit the node is given (~limits/max_acceleration, 20 rad/s^2 by
# default), and the margin a measurement through the arrival times needs on this machine:
# a target read 0.1 ms later than its neighbour at 1.5 rad/s moves one window's velocity
# by 0.015 rad/s, and two windows' difference by twice that, over 10 ms: 3 rad/s^2 per
# 0.1 ms. The margin allows for about 0.3 ms of such jitter; a dead stop from 1.2 rad/s
# shows as about 120 rad/s^2, a 7 mrad jump as about 70.
ACCELERATION_LIMIT = 20.0
ACCELERATION_MARGIN = 10.0


def arrival_groups(targets):
    """For each consecutive pair of targets, the index of its arrival group: a pair whose
    second target was read less than BEHIND_S after its first joins the group of the pair
    in front of it. Returns (group of each pair, span in s of each group, pairs per group)."""
    group_of, spans, sizes = [], [], []
    for (ta, _), (tb, _) in zip(targets, targets[1:]):
        gap = (tb - ta) / 1e9
        if not spans or gap >= BEHIND_S:
            spans.append(0.0)
            sizes.append(0)
        spans[-1] += gap
        sizes[-1] += 1
        group_of.append(len(spans) - 1)
    return group_of, spans, sizes


def scaled_steps(targets):
    """Per joint, the largest change between consecutive targets scaled to one cycle by the
    time the pair may span (its arrival group's span, at least one cycle), and the same
    for the summed change of each arrival group (over its span, at least a cycle per
    pair). This is what is held against the commanded change per cycle."""
    joints = len(targets[0][1]) if targets else 0
    group_of, spans, sizes = arrival_groups(targets)
    out = [0.0] * joints
    sums = [[0.0] * joints for _ in spans]
    for k, ((_, a), (_, b)) in enumerate(zip(targets, targets[1:])):
        g = group_of[k]
        span = max(CYCLE_S, spans[g])
        for j in range(joints):
            d = abs(b[j] - a[j])
            out[j] = max(out[j], d * CYCLE_S / span)
            sums[g][j] += d
    for g, total in enumerate(sums):
        if sizes[g] > 1:
            span = max(spans[g], sizes[g] * CYCLE_S)
            for j in range(joints):
                out[j] = max(out[j], total[j] * CYCLE_S / span)
    return out


def step_bound(speed, pulse):
    """The largest change per cycle allowed at the commanded `speed` (rad/s): a few times
    the change per cycle at that speed, plus two encoder pulses of rounding."""
    return STEP_FACTOR * speed * CYCLE_S + 2 * pulse


def grid_phase(targets):
    """The time (ns, modulo one cycle) at which most targets arrive within their cycle: the
    median of the arrival times (modulo the cycle) that fall into the ON_TIME_S-wide slice
    of the cycle holding the most of them. The cycle's timer keeps its phase, and most
    targets arrive within tens of microseconds of their cycle's start; the others later."""
    cycle, width = round(CYCLE_S * 1e9), round(ON_TIME_S * 1e9)
    res = sorted(t % cycle for t, _ in targets)
    ext = res + [r + cycle for r in res]
    best, first, j = -1, 0, 0
    for i, r in enumerate(res):
        j = max(j, i)
        while ext[j] < r + width:
            j += 1
        if j - i > best:
            best, first = j - i, i
    return ext[first + best // 2] % cycle


def on_time(targets):
    """[(index, time of its cycle in ns)] of the targets that arrived on their own: within
    ON_TIME_S / 2 of the usual moment (grid_phase) of the latest cycle that can have made
    them (the nearest to their arrival, and before the cycle of the target after them),
    neither right behind the target before nor with the next right behind them. Such a
    target left the node moments before it arrived; the time between the cycles of two of
    them is the time between their samples, to within the node's wake-up jitter."""
    n = len(targets)
    if n == 0:
        return []
    cycle = round(CYCLE_S * 1e9)
    phase = grid_phase(targets)
    latest = [0] * n
    for k in range(n - 1, -1, -1):
        # Nearest, not the one before: an arrival a little earlier than usual is on time.
        latest[k] = (targets[k][0] - phase + cycle // 2) // cycle
        if k < n - 1:
            latest[k] = min(latest[k], latest[k + 1] - 1)
    gap = [(targets[k + 1][0] - targets[k][0]) / 1e9 for k in range(n - 1)]
    out = []
    for k in range(n):
        at = phase + latest[k] * cycle
        if abs(targets[k][0] - at) >= ON_TIME_S * 1e9 / 2:
            continue
        # One cycle after the target before it: a target sampled on its cycle but held up
        # on its way by a multiple of the cycle would look on time by its own arrival,
        # and comes after a gap that long. Not with the next right behind it either.
        if (k > 0 and abs(gap[k - 1] - CYCLE_S) >= ON_TIME_S) or (k < n - 1 and gap[k] < BEHIND_S):
            continue
        out.append((k, at))
    return out


def velocities(targets, window_s=WINDOW_S):
    """[(start ns, end ns, [velocity per joint, rad/s])] over windows between on-time
    targets (times: their cycles' starts), each the shortest such window of at least
    `window_s`, one from every on-time target."""
    anchors = on_time(targets)
    out = []
    j = 0
    for i, (a, ta) in enumerate(anchors):
        j = max(j, i + 1)
        while j < len(anchors) and anchors[j][1] - ta < window_s * 1e9 - 1000:
            j += 1
        if j == len(anchors):
            break
        b, tb = anchors[j]
        dt = (tb - ta) / 1e9
        out.append((ta, tb, [(y - x) / dt for x, y in zip(targets[a][1], targets[b][1])]))
    return out


def peak_acceleration(targets, window_s=WINDOW_S, skip=()):
    """(largest |change of velocity| / time between the windows' middles, in rad/s^2, the
    time in ns where the two windows meet, its joint) over each window and the window that
    starts where it ends, leaving out those that meet within one of the (from ns, to ns)
    spans of `skip`; (0.0, None, None) without two such windows."""
    windows = velocities(targets, window_s)
    starts = {w[0]: w for w in windows}
    peak = (0.0, None, None)
    for w in windows:
        nxt = starts.get(w[1])
        if nxt is None or any(lo <= w[1] <= hi for lo, hi in skip):
            continue
        dt = ((nxt[0] + nxt[1]) - (w[0] + w[1])) / 2e9
        for j, (v1, v2) in enumerate(zip(w[2], nxt[2])):
            a = abs(v2 - v1) / dt
            if a > peak[0]:
                peak = (a, w[1], j)
    return peak


def pauses(targets, window_s=WINDOW_S):
    """[(first ns, last ns)] of the stretches in which every joint's target held still with
    motion on both sides that goes on at the speed it had (each moving joint's velocity
    over `window_s` worth of cycles after the stretch within 30 % of the one before, same
    direction; the joints at rest stay at rest): the trajectory's time stood still and went
    on, as the node's does while the controller's status is more than 50 ms old. A stop
    (no motion after), a restart from rest (slow after) or a jump are no pause."""
    n = len(targets)
    m = max(1, round(window_s / CYCLE_S))
    out = []
    k = 1
    while k < n - 1:
        j = k
        while j + 1 < n and targets[j + 1][1] == targets[k][1]:
            j += 1
        if j > k and k >= m and j + m < n and targets[k - 1][1] != targets[k][1]:
            before = [(b - a) / (m * CYCLE_S) for a, b in zip(targets[k - m][1], targets[k][1])]
            after = [(b - a) / (m * CYCLE_S) for a, b in zip(targets[j][1], targets[j + m][1])]
            moving = [abs(v) > 0.05 for v in before]
            same = all((abs(a) <= 0.05) if not mv else (a * b > 0 and 0.7 <= a / b <= 1.3)
                       for mv, b, a in zip(moving, before, after))
            if any(moving) and same:
                out.append((targets[k][0], targets[j][0]))
        k = j + 1
    return out


def ramp_time(targets, since_ns, speed, joint=0):
    """Seconds the joint's velocity took after `since_ns` to fall from 90 % of `speed` to
    10 % of it (the last window at 90 % or more, then the first at 10 % or less), and its
    velocity in the last window ending before `since_ns`. A stop ramp from `speed` over
    d seconds at constant deceleration takes 0.8 d; a dead stop takes about one window.
    Windows near a pause (pauses()) are left out: the trajectory's time stood still there."""
    held = pauses(targets)
    windows = [w for w in velocities(targets)
               if not any(w[0] - WINDOW_S * 1e9 <= hi and lo <= w[1] + WINDOW_S * 1e9 for lo, hi in held)]
    before = [w[2][joint] for w in windows if w[1] <= since_ns]
    # From the window that ends 20 ms before the request on (a request may act at once).
    after = [((w[0] + w[1]) / 2e9, abs(w[2][joint])) for w in windows if w[1] > since_ns - 20_000_000]
    fast = [t for t, v in after if v >= 0.9 * speed]
    assert fast, f"joint {joint + 1} never moved at 90 % of {speed} rad/s after the request"
    slow = [t for t, v in after if t > fast[-1] and v <= 0.1 * speed]
    assert slow, f"joint {joint + 1} never came to rest after the request"
    return slow[0] - fast[-1], (before[-1] if before else math.nan)
