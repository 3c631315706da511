"""The chart of bench/compare's results: drawn from a fixed small results file, it must be
well-formed SVG with a bar per measurement, scaled within its scenario, the ratio of each pair and
the caption, and it must render (rsvg-convert) to a PNG of the size it declares. bench/scale's
chart likewise: a line per server and scenario, its points in proportion. The chart committed
under doc/ must render too. A results file it cannot read is refused, naming the line.

    python3 tests/bench/chart_test.py SOURCE_DIR WORK_DIR
"""

import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

SVG = "{http://www.w3.org/2000/svg}"
source, work = Path(sys.argv[1]), Path(sys.argv[2])
work.mkdir(parents=True, exist_ok=True)
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def draw(results):
    return subprocess.run([sys.executable, source / "bench/chart", results], capture_output=True,
                          text=True, check=False)


def render(svg_text, name):
    """Parses the SVG and renders it; returns its root element."""
    root = ET.fromstring(svg_text)  # raises on malformed XML: the test fails
    svg, png = work / f"{name}.svg", work / f"{name}.png"
    svg.write_text(svg_text, encoding="utf-8")
    subprocess.run(["rsvg-convert", svg, "-o", png], check=True)
    data = png.read_bytes()
    check(data[:8] == b"\x89PNG\r\n\x1a\n", f"{name}: not a PNG")
    width, height = struct.unpack(">II", data[16:24])  # IHDR comes first
    check((str(width), str(height)) == (root.get("width"), root.get("height")),
          f"{name}: PNG {width}x{height}, SVG {root.get('width')}x{root.get('height')}")
    check(len(data) > 1000, f"{name}: a PNG of {len(data)} bytes")
    return root


drawn = draw(source / "tests/bench/chart_results.tsv")
check(drawn.returncode == 0, f"bench/chart failed: {drawn.stderr}")
root = render(drawn.stdout, "fixture")
texts = [t.text for t in root.iter(SVG + "text")]
bars = {r.find(SVG + "title").text: float(r.get("width"))
        for r in root.iter(SVG + "rect") if r.find(SVG + "title") is not None}
# One bar per measurement (the close scenario has no floor), the longest of a scenario full length.
check(sorted(bars) == sorted(["path-echo: 100000 req/s", "nginx: 80000 req/s", "floor: 125000 req/s",
                              "path-echo: 20000 req/s", "nginx: 10000 req/s"]), f"bars: {sorted(bars)}")
check(abs(bars.get("path-echo: 100000 req/s", 0) / bars.get("floor: 125000 req/s", 1) - 0.8) < 0.01,
      "ka64 bars not in proportion")
check(bars.get("path-echo: 20000 req/s") == bars.get("floor: 125000 req/s"),
      "each scenario's largest value should span the whole bar area")
for ratio in ["path-echo / nginx = 1.25", "path-echo / floor = 0.80", "path-echo / nginx = 2.03"]:
    check(ratio in texts, f"no '{ratio}' in {texts}")
check(any("commit f0d59f1" in t and "2 cores (<AMD> EPYC & co)" in t for t in texts),
      f"no caption with the commit and machine in {texts}")
check("keep-alive, 64 conns" in texts and "new conn per request" in texts, "scenario titles missing")

# bench/scale's: a panel per scenario, a line per server measured there, each point's height in
# proportion to the panel's largest value.
drawn = draw(source / "tests/bench/chart_scale.tsv")
check(drawn.returncode == 0, f"bench/chart failed on points: {drawn.stderr}")
root = render(drawn.stdout, "scale")
lines = root.findall(f"{SVG}polyline")
check(len(lines) == 3, f"{len(lines)} lines, not 3 (path-echo and nginx; path-echo alone)")
points = {c.find(SVG + "title").text: float(c.get("cy")) for c in root.iter(SVG + "circle")}
check(len(points) == 7, f"points: {sorted(points)}")
panels = [r for r in root.iter(SVG + "rect") if r.get("stroke") == "#ccc"]
check(len(panels) == 2, f"{len(panels)} panels, not 2")
if panels:
    # Keep-alive's panel: 400k at its top, 200k half way down, 80k a fifth of the way up.
    top, height = float(panels[0].get("y")), float(panels[0].get("height"))
    for key, share in (("path-echo, 4 cores: 400000 req/s", 1), ("path-echo, 2 cores: 200000 req/s", 0.5),
                       ("nginx, 1 cores: 80000 req/s", 0.2)):
        check(key in points and abs(points[key] - (top + height * (1 - share))) < 0.2,
              f"{key}: at {points.get(key)}, not {top + height * (1 - share)}")
texts = [t.text for t in root.iter(SVG + "text")]
check("keep-alive" in texts and "new conn per request" in texts, "scale: scenario titles missing")
check(any("commit f0d59f1" in t for t in texts), "scale: no caption")

# The chart the README shows.
committed = (source / "doc/performance.svg").read_text(encoding="utf-8")
root = render(committed, "committed")
check(any(r.find(SVG + "title") is not None for r in root.iter(SVG + "rect")), "doc chart: no bars")
check(any("commit " in (t.text or "") for t in root.iter(SVG + "text")), "doc chart: no caption")

# A results file it cannot read: refused, naming the line, nothing drawn.
bad = work / "bad.tsv"
bad.write_text("server\tpath-echo\nrps\tka64\tkeep-alive\tpath-echo\tmany\n", encoding="utf-8")
drawn = draw(bad)
check(drawn.returncode != 0 and "bad.tsv:2" in drawn.stderr and not drawn.stdout,
      f"a bad results file: status {drawn.returncode}, {drawn.stderr!r}")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
