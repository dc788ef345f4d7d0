#!/usr/bin/env bash
# What `make run` gives a user, on a display of its own (run by run_under_xvfb.sh): the test host
# adds and scans a small generated library into a fresh data folder and stops; the program opens
# on that folder, xdotool types "door" into the search field, the bridge's log must show the search
# answered, and the screenshot kept must show the found rows. Closing the window ends the program
# with status 0.
#   makerun_flow.sh <kestrun> <kestrun-testhost> <screenshot.png> <front end build folder>
set -uo pipefail
program="$1"
testhost="$2"
shot="$3"
dist="$4"
flow="make-run flow"
flow_tools=()
host_pid=""
flow_cleanup() {
  [[ -n "$host_pid" ]] && kill "$host_pid" 2>/dev/null
  exec 4>&- 2>/dev/null
}
source "$(dirname "${BASH_SOURCE[0]}")/../shell/flow_setup.sh"
[[ -x "$testhost" ]] || skip "no test host at $testhost"
host_log="$work/testhost.log"
flow_logs=("$host_log")
unset KS_MOCK

# The library: 60 short silent WAV files (44.1 kHz, 16-bit mono), 12 of them doors.
python3 - "$library" <<'EOF' || fail "the library could not be made"
import sys, wave
kinds = ["wind", "rain", "engine", "crowd", "birds"]
for i in range(60):
    name = f"door-slam-{i:02d}" if i < 12 else f"{kinds[i % len(kinds)]}-{i:03d}"
    with wave.open(f"{sys.argv[1]}/{name}.wav", "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(bytes(2 * 441 * (10 + i % 7)))
EOF

# The test host on the data folder: its first line is its address and its token; its input
# closing ends it.
mkfifo "$work/host.in"
"$testhost" <"$work/host.in" >"$host_log" 2>&1 &
host_pid=$!
exec 4>"$work/host.in"
url=""
for _ in $(seq 300); do
  url="$(grep -m 1 '^http://' "$host_log")" && break
  kill -0 "$host_pid" 2>/dev/null || fail "the test host ended before listening"
  sleep 0.05
done
[[ -n "$url" ]] || fail "the test host printed no address within 15 s"

# As the page's welcome button does: the folder dialog answers the library's folder, the command
# "add_library" queues its scan; the scan's done event ends the preparation.
python3 - "$url" "$library" <<'EOF' || fail "the library was not added and scanned"
import base64, json, os, socket, struct, sys, time, urllib.parse, urllib.request
url, token = sys.argv[1].split()
folder = sys.argv[2]
address = urllib.parse.urlsplit(url)
answer = json.dumps({"outcome": "chosen", "paths": [folder]}).encode()
urllib.request.urlopen(urllib.request.Request(f"{url}__test/dialog?token={token}", data=answer, method="POST"),
                       timeout=10)

s = socket.create_connection((address.hostname, address.port), timeout=30)
key = base64.b64encode(os.urandom(16)).decode()
s.sendall((f"GET /ipc?token={token}&window=main HTTP/1.1\r\nHost: {address.netloc}\r\n"
           f"Origin: http://{address.netloc}\r\nUpgrade: websocket\r\n"
           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
pending = b""
while b"\r\n\r\n" not in pending:
    chunk = s.recv(4096)
    if not chunk:
        sys.exit("the host closed the socket during the handshake")
    pending += chunk
head, pending = pending.split(b"\r\n\r\n", 1)
if b" 101 " not in head.split(b"\r\n")[0]:
    sys.exit(f"no WebSocket: {head[:200]!r}")

def take(n):
    global pending
    while len(pending) < n:
        chunk = s.recv(65536)
        if not chunk:
            raise EOFError("the host closed the socket")
        pending += chunk
    out, pending = pending[:n], pending[n:]
    return out

def frame():
    b0, b1 = take(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", take(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", take(8))[0]
    mask = take(4) if b1 & 0x80 else b"\0\0\0\0"
    return b0 & 0x0F, bytes(b ^ mask[i % 4] for i, b in enumerate(take(n)))

def send(message):
    payload = json.dumps(message).encode()
    head = bytes([0x81])
    head += bytes([0x80 | len(payload)]) if len(payload) < 126 else bytes([0x80 | 126]) + struct.pack(">H", len(payload))
    mask = os.urandom(4)
    s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

send({"id": 1, "window": "main", "cmd": "add_library", "args": {}})
deadline = time.monotonic() + 30
added = False
while time.monotonic() < deadline:
    opcode, body = frame()
    if opcode == 8:
        sys.exit("the host closed the socket")
    if opcode != 1:
        continue
    m = json.loads(body)
    if m.get("id") == 1:
        if "err" in m:
            sys.exit(f"add_library failed: {m['err']}")
        added = True
    elif m.get("event") == "index://done":
        if (m.get("payload") or {}).get("error"):
            sys.exit(f"the scan failed: {m['payload']}")
        if added:
            print(f"scanned: {json.dumps(m['payload'], ensure_ascii=False)}")
            sys.exit(0)
sys.exit("no index://done within 30 s")
EOF
exec 4>&-
for _ in $(seq 100); do
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$host_pid" 2>/dev/null && fail "the test host still runs 5 s after its input closed"
host_pid=""

KS_LOG="info,kestrun::bridge=debug" "$program" >"$log" 2>&1 &
pid=$!

answered_search='kestrun::bridge: команда отвечена command=search answer=json'
wait_for "Kestrun запущен"
# The page's start-up ends with reading the settings; the search bar takes keys from then on.
wait_for "kestrun::bridge: команда отвечена command=get_settings"

window="$(timeout 20 xdotool search --sync --onlyvisible --name '^Kestrun$' | head -n 1)"
[[ -n "$window" ]] || fail "no window titled Kestrun within 20 s"
eval "$(xdotool getwindowgeometry --shell "$window")" # WIDTH and HEIGHT of the page's view
before="$(grep -c -E -- "$answered_search" "$log")"
xdotool windowactivate --sync "$window"
xdotool key --clearmodifiers slash # the search field's key
xdotool type --clearmodifiers --delay 40 door
wait_for "$answered_search" $((before + 1))

# The rows paint a moment after the answer. A line of text is a band of bright pixels in the
# middle of the window below the search bar, where the results table lies; the table's lines
# follow each other every 24 px. The longest such run must be the 12 door rows (and the header
# above them, when it keeps the rows' pitch), not the whole library, which would fill the window.
table_rows() {
  ffmpeg -loglevel error -i "$1" -f rawvideo -pix_fmt gray - | python3 -c '
import sys
width, height = int(sys.argv[1]), int(sys.argv[2])
data = sys.stdin.buffer.read()
starts, inside = [], False
for y in range(height * 12 // 100, height):
    row = data[y * width + width // 4 : y * width + width * 3 // 4]
    bright = max(row) > 110
    if bright and not inside:
        starts.append(y)
    inside = bright
longest, run = 0, 0
for i, y in enumerate(starts):
    run = run + 1 if i > 0 and abs(y - starts[i - 1] - 24) <= 1 else 1
    longest = max(longest, run)
print(longest)' "$WIDTH" "$HEIGHT"
}
rows=0
for _ in $(seq 40); do
  screenshot "$shot" || fail "screenshot"
  rows="$(table_rows "$shot")"
  [[ "$rows" -ge 12 && "$rows" -le 13 ]] && break
  sleep 0.1
done
[[ "$rows" -ge 12 && "$rows" -le 13 ]] || fail "$rows table lines on screen where the 12 door rows should be"

close_window_and_wait
echo "make-run flow: ok ($rows table lines on screen)"
