#!/bin/sh
# Prints the QEMU options that play the PC speaker on this machine's sound
# server: a Pulse server (PulseAudio, or PipeWire's Pulse socket), else an
# ALSA playback device. Without either it prints nothing and says on stderr
# how to get sound; QEMU then boots silent. QEMU refuses to start when the
# sound system it is given cannot be opened, hence the checks.
pulse_socket="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/pulse/native"
speaker="-machine pcspk-audiodev=speaker"

answers() {
    python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$1" 2>/dev/null
}

if [ -n "$PULSE_SERVER" ]; then
    echo "-audiodev pa,id=speaker $speaker"
elif [ -S "$pulse_socket" ] && answers "$pulse_socket"; then
    echo "-audiodev pa,id=speaker,server=unix:$pulse_socket $speaker"
else
    for device in /dev/snd/pcmC*D*p; do
        if [ -w "$device" ]; then
            echo "-audiodev alsa,id=speaker $speaker"
            exit 0
        fi
    done
    echo "No sound here (no Pulse server, no ALSA playback device): booting silent." \
        "For the PC speaker, run PulseAudio or PipeWire, or join the audio group." >&2
fi
