#!/usr/bin/env bash
# Checks on the real kernel, run inside scripts/kernelbed's guest: checks.sh BOOT, BOOT one of the
# functions at the end. Prints "ok NAME" or "not ok NAME: WHY" per check; exits 1 when any failed.
# The devices' flash is checked outside, from the bed's report.
set -u

failed=0
out="$(mktemp)"
err="$(mktemp)"

pass() { echo "ok $1"; }
fail() {
    echo "not ok $1: $2"
    failed=1
}

# The end of what the last command wrote, on one line.
lastWords() {
    tail -n 3 "$out" "$err" | grep -av '^==> ' | tr '\n' ' '
}

# expect NAME EXIT COMMAND...: COMMAND ends with EXIT; its output is kept in $out, its errors in $err.
expect() {
    local name="$1" want="$2" got=0
    shift 2
    "$@" >"$out" 2>"$err" || got=$?
    if [ "$got" -eq "$want" ]; then
        pass "$name"
    else
        fail "$name" "exit $got, not $want: $(lastWords)"
    fi
}

# said NAME TEXT: the last command's output or errors hold TEXT.
said() {
    if grep -aqi -- "$2" "$out" "$err"; then pass "$1"; else fail "$1" "\"$2\" not in: $(lastWords)"; fi
}

# The driver of a device's MIDI streaming interface (BUS-PATH:1.1), empty when it has none.
midiDriver() {
    local link="/sys/bus/usb/devices/$1:1.1/driver"
    [ -L "$link" ] && basename "$(readlink "$link")"
}

# soundBound NAME BUS-PATH: the sound driver has the device's MIDI interface, as before we came.
soundBound() {
    if [ "$(midiDriver "$2")" = snd-usb-audio ]; then
        pass "$1"
    else
        fail "$1" "$2:1.1 has no driver; the kernel said: $(dmesg | grep -a 'snd-usb-audio' | tail -n 1)"
    fi
}

# Every interface's kernel driver, "INTERFACE DRIVER" a line.
drivers() {
    local interface link
    for interface in /sys/bus/usb/devices/*:*; do
        link="$(readlink "$interface/driver")" && echo "${interface##*/} ${link##*/}"
    done
}

# sameDrivers NAME BEFORE: every interface has the driver it had in BEFORE, as drivers wrote it.
sameDrivers() {
    local lost
    lost="$(comm -23 <(sort <<<"$2") <(drivers | sort) | tr '\n' ' ')"
    if [ -z "$lost" ]; then pass "$1"; else fail "$1" "without their driver now: $lost"; fi
}

# The ALSA card of a device by its bus path.
cardOf() {
    local card
    for card in /sys/bus/usb/devices/"$1":1.0/sound/card*; do
        [ -e "$card" ] && echo "${card##*card}" && return
    done
}

# deviceVersion BUS-PATH AREA: the area's version as versions --json reports it.
deviceVersion() {
    kt48xvlq-update versions --device "$1" --json 2>/dev/null | python3 -c '
import json, sys
print(next((a["version"] for a in json.load(sys.stdin)["device"] if a["area"] == sys.argv[1]), ""))' "$2"
}

# grabPortAfterRestart BUS-PATH: opens the device's MIDI port the moment the device is back from a
# restart, as a sound server does with every new port; marks /tmp/grabbed when it did.
grabPortAfterRestart() {
    local first now card
    read -r first <"/sys/bus/usb/devices/$1/devnum"
    exec {tick}<> <(:)
    while :; do
        now=""
        read -r now <"/sys/bus/usb/devices/$1/devnum" 2>/dev/null
        if [ -n "$now" ] && [ "$now" != "$first" ]; then
            card="$(cardOf "$1")"
            if [ -n "$card" ] && [ -e "/proc/asound/card$card/midi0" ]; then
                touch /tmp/grabbed
                exec amidi -p "hw:$card,0" -d >/dev/null 2>&1
            fi
        fi
        read -r -t 0.005 -u "$tick" || true
    done
}

nodeOf() {
    printf '/dev/bus/usb/%03d/%03d' "$(cat "/sys/bus/usb/devices/$1/busnum")" "$(cat "/sys/bus/usb/devices/$1/devnum")"
}

# Two USB-MIDI devices with udevd: the sound driver is left as found, a held MIDI port is not
# taken, the udev rule's tag, --device, and whole updates with and without hotplug.
midi-udevd() {
    expect "two devices: versions without --device is refused" 2 kt48xvlq-update versions
    expect "versions" 0 kt48xvlq-update versions --device 1-1
    soundBound "the MIDI interface is the sound driver's again after versions" 1-1
    expect "devices" 0 kt48xvlq-update devices
    soundBound "the MIDI interface is the sound driver's again after devices" 1-1
    expect "a run on the wrong interface fails" 1 kt48xvlq-update versions --device 1-1 --usb-interface 1:raw
    soundBound "the MIDI interface is the sound driver's again after a failed run" 1-1

    local card
    card="$(cardOf 1-1)"
    amidi -p "hw:$card,0" -d >/dev/null 2>&1 &
    local holder=$!
    while ! grep -aq 'Owner PID' /proc/asound/card"$card"/midi0 2>/dev/null; do read -r -t 0.05 <> <(:) || true; done
    expect "a MIDI port another program has open is not taken" 6 kt48xvlq-update versions --device 1-1
    said "the run says another program uses the MIDI port" "MIDI port"
    expect "devices runs while another program has the MIDI port" 0 kt48xvlq-update devices
    said "devices says another program uses the MIDI port" "MIDI port"
    if kill -0 "$holder" 2>/dev/null && [ "$(midiDriver 1-1)" = snd-usb-audio ]; then
        pass "the other program keeps its MIDI port"
    else
        fail "the other program keeps its MIDI port" "amidi ended or the interface lost its driver"
    fi
    expect "--usb-take-midi-port takes it all the same" 0 kt48xvlq-update versions --device 1-1 --usb-take-midi-port
    kill "$holder" 2>/dev/null
    wait "$holder" 2>/dev/null

    local node
    node="$(nodeOf 1-1)"
    expect "another user may not open the device" 6 setpriv --reuid=65534 --regid=65534 --clear-groups \
        kt48xvlq-update versions --device 1-1
    said "the run says the user may not open it" "may not open"
    cp app/70-kt48xvlq-updater.rules /etc/udev/rules.d/
    udevadm control --reload
    udevadm trigger --action=change --subsystem-match=usb --settle
    if udevadm info "$node" | grep -aq '^E: CURRENT_TAGS=.*:uaccess:'; then
        pass "the udev rule tags the device for the user at the seat"
    else
        fail "the udev rule tags the device for the user at the seat" "$(udevadm info "$node" | grep -a TAGS)"
    fi
    # The rule gives no group and no mode: only logind, which the guest does not run, turns the tag
    # into access.
    [ "$(stat -c '%U:%G %a' "$node")" = "root:root 664" ] && pass "the rule leaves the node's owner and mode" \
        || fail "the rule leaves the node's owner and mode" "$(stat -c '%U:%G %a' "$node")"

    expect "update 1-1 with hotplug" 0 kt48xvlq-update update --device 1-1
    soundBound "the MIDI interface is the sound driver's after a completed update" 1-1
    [ "$(deviceVersion 2-1 MAIN)" = V1.03 ] && pass "the other device was not written" \
        || fail "the other device was not written" "2-1 reports MAIN $(deviceVersion 2-1 MAIN)"
    # Searching alone, the run finds the device back from its restart only after a program that
    # opens every new port has had it.
    grabPortAfterRestart 2-1 &
    local grabber=$!
    expect "update 2-1 without hotplug" 0 kt48xvlq-update update --device 2-1 --usb-no-hotplug
    kill "$grabber" 2>/dev/null
    wait "$grabber" 2>/dev/null
    [ -e /tmp/grabbed ] && pass "another program opened the MIDI port during the update" \
        || fail "another program opened the MIDI port during the update" "the device never came back from a restart"
}

# Whole updates with and without hotplug, on two devices: the bed's --devices 2.
two-updates() {
    expect "update 1-1 with hotplug" 0 kt48xvlq-update update --device 1-1
    expect "update 2-1 without hotplug" 0 kt48xvlq-update update --device 2-1 --usb-no-hotplug
}

# One device at start, so that the run needs no --device; the bed brings a second one meanwhile.
one-update() {
    expect "update the only device" 0 kt48xvlq-update update
}

# Every real device's layout as a device of its own, in expected.tsv's order, so device K is at
# bus path K-1: each offers the ports the emulated bus finds, with the sound driver bound as it
# binds; then two of them are updated whole.
real-layouts() {
    local before
    before="$(drivers)"
    expect "devices lists the real layouts" 0 kt48xvlq-update devices --verbose --json
    sameDrivers "every interface has its kernel driver again after devices" "$before"
    # "BUS-PATH PORTS CAN-OPEN" per device, PORTS as expected.tsv writes them.
    local chosen
    chosen="$(python3 -c '
import json, sys
for device in json.load(open(sys.argv[1]))["devices"]:
    ports = {}
    for setting in device["usb"]["interfaces"]:
        if isinstance(setting.get("port"), int):
            ports[setting["port"]] = "%d/%d %s" % (setting["interface"], setting["alternateSetting"], setting["framing"])
    print("%s\t%s\t%s" % (device["busPath"], "; ".join(ports[p] for p in sorted(ports)) or "-", str(device["canOpen"]).lower()))
' "$out" 2>&1)"
    local k=0 name ports line
    while IFS=$'\t' read -r name ports; do
        k=$((k + 1))
        line="$(grep -a "^$k-1"$'\t' <<<"$chosen")"
        local canOpen=true
        [ "$ports" = - ] && canOpen=false
        if [ "$line" = "$k-1"$'\t'"$ports"$'\t'"$canOpen" ]; then
            pass "$name chooses its ports"
        else
            fail "$name chooses its ports" "want \"$ports\" (can open: $canOpen) at $k-1, got \"${line:-nothing}\""
        fi
    done <tests/usb/data/real/expected.tsv
    expect "update the mixer" 0 kt48xvlq-update update --device 3-1
    expect "update the recorder" 0 kt48xvlq-update update --device 8-1
    sameDrivers "every interface has its kernel driver again after the updates" "$before"
}

# A whole update that meets the bed's --sim-fault stall:out:N and stall:in:N and gets over both.
stalls() {
    expect "update through the stalls" 0 kt48xvlq-update update --verbose
    said "the write met the stall" "a write of [0-9]* bytes stalled"
    said "the OUT halt was cleared" "OUT endpoint was cleared of its halt"
    said "the read met the stall" "a read stalled"
    said "the IN halt was cleared" "IN endpoint was cleared of its halt"
}

"$1"
rm -f "$out" "$err"
exit "$failed"
