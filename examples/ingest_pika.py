#!/usr/bin/env python3
"""The ingest of `tessel ingest`, in Python: consumes the N queues that
`tessel publish` fills (see docs/ingest.md), one tessel.Receiver per queue
and per taking of it, and prints each reading as a JSON line. Needs
Debian's python3-pika and the tessel package.

  ingest_pika.py [--url amqp://guest:guest@127.0.0.1:5672/%2F] [--name tessel]
                 [--queues 8] [--member K/M] [--hand-back S] [--max N]

A packet is acknowledged after its reading was printed and flushed; one
that fails to apply goes to NAME.failed with its error, then is
acknowledged. The broker's single-active-consumer queues move a queue to
the next process in line when its holder stops; --member and --hand-back
share the queues as `tessel ingest` does.
"""

import argparse
import base64
import itertools
import json
import sys
import time

import pika

import tessel


def main():
    ap = argparse.ArgumentParser(description="tessel ingest with pika")
    ap.add_argument("--url", default="amqp://guest:guest@127.0.0.1:5672/%2F")
    ap.add_argument("--name", default="tessel")
    ap.add_argument("--queues", type=int, default=8)
    ap.add_argument("--member", default="1/1")
    ap.add_argument("--hand-back", type=float, default=30.0)
    ap.add_argument("--max", type=int, default=0, help="stop after N packets (0: never)")
    args = ap.parse_args()
    k, m = (int(x) for x in args.member.split("/"))
    name, n = args.name, args.queues

    conn = pika.BlockingConnection(pika.URLParameters(args.url))
    admin = conn.channel()
    # The same topology as the tool's; declaring it again changes nothing.
    for i in range(n):
        admin.queue_declare("%s.packets.%d" % (name, i), durable=True,
                            arguments={"x-single-active-consumer": True,
                                       "x-dead-letter-exchange": name + ".failed"})
    admin.exchange_declare(name + ".packets", "x-consistent-hash", durable=True)
    for i in range(n):
        admin.queue_bind("%s.packets.%d" % (name, i), name + ".packets", routing_key="1")
    admin.exchange_declare(name + ".failed", "fanout", durable=True)
    admin.queue_declare(name + ".failed", durable=True)
    admin.queue_bind(name + ".failed", name + ".failed")
    admin.confirm_delivery()

    contexts = itertools.count(2)  # receiving contexts; 0 and 1 are one
    receivers = {}  # queue -> the Receiver of this taking, or None
    channels = {}
    done = [0]

    def on_packet(queue):
        def handle(ch, method, _props, body):
            if receivers[queue] is None:
                # The first delivery of a subscription: a new context, as
                # another process may have moved this queue's sources on.
                receivers[queue] = tessel.Receiver(next(contexts))
            try:
                reading = receivers[queue].receive(body)
            except tessel.LibraryError as e:
                letter = {"error": e.text or str(e), "queue": queue, "source": method.routing_key,
                          "packet_b64": base64.b64encode(body).decode()}
                admin.basic_publish(name + ".failed", method.routing_key, json.dumps(letter),
                                    pika.BasicProperties(delivery_mode=2,
                                                         content_type="application/json"))
            else:
                sys.stdout.write(json.dumps(reading, separators=(",", ":"), sort_keys=True) + "\n")
                sys.stdout.flush()
            ch.basic_ack(method.delivery_tag)
            done[0] += 1
            if args.max and done[0] >= args.max:
                conn.close()
                sys.exit(0)
        return handle

    def subscribe(i):
        queue = "%s.packets.%d" % (name, i)
        ch = conn.channel()
        ch.basic_qos(prefetch_count=50)
        receivers[queue] = None
        ch.basic_consume(queue, on_packet(queue))
        channels[i] = ch

    share = [i for i in range(n) if i % m == k - 1]
    for i in share + [i for i in range(n) if i not in share]:
        subscribe(i)
    next_hand_back = time.monotonic() + args.hand_back
    while True:
        conn.process_data_events(time_limit=0.2)
        if args.hand_back > 0 and time.monotonic() >= next_hand_back:
            for i in range(n):
                if i in share:
                    continue
                ok = admin.queue_declare("%s.packets.%d" % (name, i), passive=True)
                if ok.method.consumer_count > 1:
                    # Closing the channel requeues what was sent ahead, in
                    # order, before the next in line becomes active.
                    channels[i].close()
                    subscribe(i)
            next_hand_back = time.monotonic() + args.hand_back


if __name__ == "__main__":
    main()
