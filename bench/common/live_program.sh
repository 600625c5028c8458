# shellcheck shell=bash disable=SC2154
# Sourced by the benchmarks that run the whole program against the development web app, under
# scripts/test-services --netns. The caller sets $root and $work and keeps the array pids, whose
# processes its own clean-up ends.

# The speech sample the virtual microphones play: $work/mic.wav, 48 kHz mono.
make_speech_sample() {
  espeak-ng -w "$work/speech.wav" "Live captions turn speech into text while people talk. \
This sample is spoken into a virtual microphone and sent as Opus over WebRTC."
  sox -q "$work/speech.wav" -r 48000 -c 1 "$work/mic.wav"
}

# One command to the page, as the web app would invoke it.
control() { curl -s -XPOST http://127.0.0.1:3001/control -d "$1" >/dev/null; }

# The development web app, quiet and muted, with its page updates off and its files in
# $work/devapp; VAR=value arguments go to its environment. Returns when it answers.
start_devapp() {
  env DEVAPP_QUIET=1 DEVAPP_MUTE=1 DEVAPP_UPDATES=off DEVAPP_OUT="$work/devapp" "$@" \
    node "$root/tools/devapp/server.mjs" &
  pids+=($!)
  for _ in $(seq 100); do curl -sf http://127.0.0.1:3001/ >/dev/null && return 0; sleep 0.05; done
  echo "the development web app did not answer" >&2
  return 1
}

# The program's environment in the namespace: no STUN server to wait for, and the page's engine
# shows its host candidates as they are.
export ORU_STUN_SERVER="" QTWEBENGINE_CHROMIUM_FLAGS="--disable-features=WebRtcHideLocalIpsWithMdns"
