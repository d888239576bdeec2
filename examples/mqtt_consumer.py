#!/usr/bin/env python3
"""A service on the devices' frames, through `nodra bridge` and an MQTT broker (paho-mqtt).

It prints every frame the bridge publishes and answers each frame of one command with a frame
of another, sent back through the bridge's send topic, much as a host answers a registration:

    nodra bridge --port 40000 --broker localhost &
    python3 mqtt_consumer.py --broker localhost --answer 0001 --with 0080 --payload 00

Run it on any machine that reaches the broker, as many times as there are services: every
subscriber gets every frame. With --count N it ends after N frames; with --timeout it gives up
(exit 1) when the frames do not come.

Debian: python3-paho-mqtt (paho-mqtt 1.6 or later).
"""

import argparse
import json
import sys
import threading

import paho.mqtt.client as mqtt


def broker_address(text):
    host, _, port = text.rpartition(":")
    if not host:
        return text, 1883
    return host, int(port)


def frame_of(message, json_format):
    """(device, command, payload) of a message on PREFIX/frames/DEVICE/CMD."""
    device, command = message.topic.split("/")[-2:]
    if json_format:
        event = json.loads(message.payload)
        return event["source_ip"], event["command"], bytes.fromhex(event["payload"])
    return device, int(command, 16), message.payload


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--broker", default="localhost", help="HOST[:PORT] of the MQTT broker")
    parser.add_argument("--prefix", default="nodra", help="the bridge's --topic-prefix")
    parser.add_argument("--json", action="store_true", help="the bridge runs with --format json")
    parser.add_argument("--answer", type=lambda t: int(t, 16), help="answer frames of this command (hex)")
    parser.add_argument("--with", dest="reply", type=lambda t: int(t, 16), default=0x0080,
                        help="with a frame of this command (hex, default 0080)")
    parser.add_argument("--payload", type=bytes.fromhex, default=b"", help="and this payload (hex)")
    parser.add_argument("--count", type=int, default=0, help="end after this many frames")
    parser.add_argument("--timeout", type=float, default=0, help="give up after this many seconds")
    args = parser.parse_args()

    done = threading.Event()
    frames = 0
    subscriptions = 0

    def on_connect(client, userdata, flags, rc):
        if rc != 0:
            print(f"the broker refused the connection: {mqtt.connack_string(rc)}", file=sys.stderr)
            done.set()
            return
        client.subscribe(f"{args.prefix}/frames/#", qos=1)
        client.subscribe(f"{args.prefix}/status", qos=1)

    def on_subscribe(client, userdata, mid, granted_qos):
        nonlocal subscriptions
        subscriptions += 1
        if subscriptions == 2:  # both are in place
            print("subscribed", flush=True)

    def on_message(client, userdata, message):
        nonlocal frames
        if message.topic == f"{args.prefix}/status":
            print(f"bridge {message.payload.decode()}", flush=True)
            return
        device, command, payload = frame_of(message, args.json)
        frames += 1
        print(f"frame from {device}: command 0x{command:04x}, payload {payload.hex() or '-'}", flush=True)
        if command == args.answer:
            client.publish(f"{args.prefix}/send/{device}/{args.reply:04x}", args.payload, qos=1)
            print(f"answered {device} with command 0x{args.reply:04x}", flush=True)
        if args.count and frames >= args.count:
            done.set()

    client = mqtt.Client()
    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    host, port = broker_address(args.broker)
    client.connect(host, port)
    client.loop_start()
    try:
        finished = done.wait(args.timeout or None)
    except KeyboardInterrupt:
        finished = True
    # The last answer goes out before the connection closes.
    client.disconnect()
    client.loop_stop()
    if not finished:
        print(f"only {frames} frame(s) within {args.timeout}s", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
