"""The trajectory's spline as the node builds it (cubic segments between points with
positions and velocities, the start at rest), its encoder pulses as a position-mode
command sends them, and the check of what the device received against it. Used by the
trajectory action test and by bench/trajectory_targets.py."""
import math

PI = 3.141592653589793


def angle_to_pulses(angle, ppr):
    """((angle * 0.5) / pi) * ppr + ppr * 0.5, truncated toward zero."""
    return int(((angle * 0.5) / PI) * ppr + ppr * 0.5)


def pulses_to_angle(pulses, ppr):
    return ((pulses - ppr * 0.5) / ppr) * 2.0 * PI


class Spline:
    """Joint positions over time since the trajectory's start: from `start` (at rest)
    through `points`, a list of (positions, velocities, time_from_start), every list in
    the configured joint order."""

    def __init__(self, start, points):
        self.knots = [0.0]
        self.coefs = []  # per segment, per joint: (c0, c1, c2, c3)
        ends = [(p, 0.0) for p in start]
        for positions, velocities, at in points:
            t = at - self.knots[-1]
            seg = []
            for j, (p0, v0) in enumerate(ends):
                p1, v1 = positions[j], velocities[j]
                dp = p1 - p0
                c2 = (3.0 * dp - (2.0 * v0 + v1) * t) / (t * t)
                c3 = (-2.0 * dp + (v0 + v1) * t) / (t * t * t)
                seg.append((p0, v0, c2, c3))
            self.coefs.append(seg)
            self.knots.append(at)
            ends = list(zip(positions, velocities))
        self.start = list(start)
        self.final = list(points[-1][0])

    @property
    def duration(self):
        return self.knots[-1]

    def peak_speed(self):
        """The largest |velocity| of any joint anywhere on the spline (rad/s): each
        segment's velocity is a parabola, at its largest at an end or at its vertex."""
        peak = 0.0
        for k, seg in enumerate(self.coefs):
            t = self.knots[k + 1] - self.knots[k]
            for _, c1, c2, c3 in seg:
                xs = [0.0, t] + ([-c2 / (3.0 * c3)] if c3 != 0.0 and 0.0 < -c2 / (3.0 * c3) < t else [])
                peak = max(peak, max(abs(c1 + x * (2.0 * c2 + 3.0 * x * c3)) for x in xs))
        return peak

    def __call__(self, tau):
        if tau < 0.0:
            return list(self.start)
        if tau >= self.knots[-1]:
            return list(self.final)
        k = max(i for i in range(len(self.knots) - 1) if self.knots[i] <= tau)
        x = tau - self.knots[k]
        return [c0 + x * (c1 + x * (c2 + x * c3)) for c0, c1, c2, c3 in self.coefs[k]]


def match_targets(spline, targets, ppr, step=1e-4, before=0.2, after=1.0):
    """Checks each received target list against the spline: it must equal the pulses of
    the spline at one instant, and that instant must follow the time the list arrived.

    `targets`: (arrival time in seconds, pulses in configured joint order) in arrival
    order. Returns a dict: `matched` and `unmatched` (the lists equal to no instant of
    the spline), `residuals` (seconds: arrival time minus the trajectory's start,
    estimated as the median, minus the instant; the time between the cycle's sample and
    the list's arrival, spread around 0), and `worst_pulses`, the largest difference
    between a target's angle and the spline at its instant, in pulses (the encoder's
    quantisation: below 1)."""
    by_pulses = {}
    n = int(round((spline.duration + before + after) / step))
    for i in range(n + 1):
        tau = -before + i * step
        key = tuple(angle_to_pulses(a, ppr) for a in spline(tau))
        by_pulses.setdefault(key, []).append(tau)

    def runs_of(taus):
        """The matching instants as intervals (first, last) of consecutive grid steps."""
        runs, first = [], taus[0]
        for a, b in zip(taus, taus[1:]):
            if b - a > 1.5 * step:
                runs.append((first, a))
                first = b
        runs.append((first, taus[-1]))
        return runs

    candidates = [(at, pulses, runs_of(by_pulses[tuple(pulses)]) if tuple(pulses) in by_pulses else [])
                  for at, pulses in targets]
    # The start on the arrival clock, from the lists the spline passes once and briefly
    # (in motion); then every list takes the instant nearest its arrival.
    brief = sorted(at - (c[0][0] + c[0][1]) / 2 for at, _, c in candidates
                   if len(c) == 1 and c[0][1] - c[0][0] < 0.02)
    start = brief[len(brief) // 2] if brief else 0.0
    instants = []
    for at, _, c in candidates:
        want = at - start
        instants.append(min((min(max(want, lo), hi) for lo, hi in c), key=lambda t: abs(want - t)) if c else None)
    # A list the grid missed may belong to a moment shorter than its step (several joints
    # crossing a pulse boundary almost together): look again, finely, between the
    # instants of its neighbours.
    fine = step / 100
    for i, (at, pulses, c) in enumerate(candidates):
        if c:
            continue
        lo = next((t for t in reversed(instants[:i]) if t is not None), -before) - step
        hi = next((t for t in instants[i + 1:] if t is not None), lo + 0.05) + step
        hi = min(hi, lo + 0.05)
        tau = lo
        while tau <= hi:
            if [angle_to_pulses(a, ppr) for a in spline(tau)] == list(pulses):
                instants[i] = tau
                break
            tau += fine
    unmatched = [pulses for (_, pulses, _), tau in zip(candidates, instants) if tau is None]
    residuals, worst = [], 0.0
    width = 2.0 * PI / ppr
    for (at, pulses, _), tau in zip(candidates, instants):
        if tau is None:
            continue
        residuals.append(at - start - tau)
        for a, p in zip(spline(tau), pulses):
            worst = max(worst, abs(pulses_to_angle(p, ppr) - a) / width)
    return {"matched": len(targets) - len(unmatched), "unmatched": unmatched, "residuals": residuals,
            "worst_pulses": worst}


def wave(start, amplitudes, swings, duration, points):
    """`points` points over `duration` s, with velocities: joint j makes swings[j] half
    swings, start + a_j (1 - cos(pi k_j s)) / 2 with s = t / duration, at rest at both ends
    (an even count comes back to the start). Joints with different counts, one of them
    odd, keep match_targets honest: the joints' positions together then tell every
    instant apart (the same count for all would let any retiming of the spline pass)."""
    out = []
    for k in range(1, points + 1):
        t = duration * k / points
        s = t / duration
        pos = [p + a * (1 - math.cos(math.pi * h * s)) / 2 for p, a, h in zip(start, amplitudes, swings)]
        vel = [0.0 if k == points else a * math.pi * h / (2 * duration) * math.sin(math.pi * h * s)
               for a, h in zip(amplitudes, swings)]
        out.append((pos, vel, t))
    return out
