# Sourced by the Windows host checks (after they define fail()): the check that the device, run
# with listening_device.sh, got the host's online check and registration acknowledgement intact.
# check_host_messages DEVICE_OUTPUT (uses $port)
check_host_messages() {
    grep -qF " 127.0.0.2 from 127.0.0.1:$port: Online check (0x0002), length 4, payload 7f 00 00 02, device 127.0.0.2, checksum ok (0xab)" \
        "$1" || fail "the device did not get the online check intact"
    grep -qF " 127.0.0.2 from 127.0.0.1:$port: Registration acknowledgement (0x0080), length 9, payload 7f 00 00 02 01 11 22 33 44, device 127.0.0.2, code 0x01, value 0x11223344, checksum ok (0x7d)" \
        "$1" || fail "the device did not get the registration acknowledgement intact"
}
