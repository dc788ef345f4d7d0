#!/usr/bin/env python3
"""Prints "x y", the centre of the accent-coloured patch in the middle of a window's screenshot (the
welcome's primary button on an empty table: a teal ground on the dark theme), in the picture's
pixels; exits 1 when there is no such patch. The sidebars and the top bar, which hold accent
toggles of their own, are left out.
   find_patch.py <screenshot.png>"""
import subprocess
import sys

shot = sys.argv[1]
probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                        "-of", "csv=p=0", shot], capture_output=True, text=True, check=True)
width, height = (int(v) for v in probe.stdout.strip().split(","))
raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", shot, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                     capture_output=True, check=True).stdout
xs, ys = [], []
for y in range(int(height * 0.12), int(height * 0.92)):
    row = y * width * 3
    for x in range(int(width * 0.2), int(width * 0.76)):
        r, g, b = raw[row + 3 * x: row + 3 * x + 3]
        if g - r >= 15 and b - r >= 15:
            xs.append(x)
            ys.append(y)
if len(xs) < 200:
    sys.exit(1)
print((min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2)
