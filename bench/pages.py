#!/usr/bin/env python3
"""Listing pages a second: the sandbox answering the same signed request for a full page
(1,000 objects) from 1 and 16 keep-alive clients (bench-pages), against bench-page-server,
a minimal epoll server of our own that sends the same answer's bytes, taken from the
sandbox, from memory. Alternating rounds after a warm-up; the ratio is the sandbox's rate
over the peer's."""

import argparse
import socket
import sys

import benchlib

TARGETS = {1: 0.6, 16: 0.25}
OBJECTS = 5000


def listing_request(host, settings):
    """The first page's request, signed as the client signs it, as raw bytes."""
    target = benchlib.listing_target(settings)
    signature = benchlib.authorization(settings, target.encode() + b"\n")
    return (f"POST {target} HTTP/1.1\r\nHost: {host}\r\nAuthorization: {signature}\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n").encode()


def whole_answer(host, request):
    """The sandbox's answer to request, head and body, byte for byte."""
    address, port = host.rsplit(":", 1)
    with socket.create_connection((address, int(port))) as connection:
        connection.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            data += connection.recv(65536)
        head, _, body = data.partition(b"\r\n\r\n")
        length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        while len(body) < length:
            body += connection.recv(65536)
    return head + b"\r\n\r\n" + body


def pages_per_second(bench_pages, host, request_file, clients, seconds):
    run = benchlib.helper_json([bench_pages, host, request_file, str(clients), str(seconds)], timeout=seconds + 60)
    return {"rate": run["per_second"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=2.0)
    args = parser.parse_args()
    bench_pages = benchlib.program("bench/bench-pages")
    page_server = benchlib.program("bench/bench-page-server")
    report = benchlib.Report(f"listing pages a second (a page of 1,000 objects; {benchlib.load()})")
    with benchlib.Session("pages") as session:
        sandbox = session.sandbox()
        sandbox.seed(OBJECTS, "photos/2024/IMG_", 123456)
        settings = sandbox.account()
        request = listing_request(sandbox.host, settings)
        request_file = session.path("request")
        with open(request_file, "wb") as out:
            out.write(request)
        answer_file = session.path("answer")
        answer = whole_answer(sandbox.host, request)
        with open(answer_file, "wb") as out:
            out.write(answer)
        peer_host = session.peer_server([page_server, answer_file]).host
        for clients, target in TARGETS.items():
            pages_per_second(bench_pages, sandbox.host, request_file, clients, 0.5)  # warm-up
            pages_per_second(bench_pages, peer_host, request_file, clients, 0.5)
            results = benchlib.alternate(args.rounds, {
                "sandbox": lambda: pages_per_second(bench_pages, sandbox.host, request_file, clients, args.seconds),
                "peer": lambda: pages_per_second(bench_pages, peer_host, request_file, clients, args.seconds),
            })
            ours, theirs = benchlib.medians(results, "rate").values()
            ratio = ours / theirs
            report.add(f"pages a second, {clients} client{'s' if clients > 1 else ''} ({len(answer)} bytes)",
                       f"{ours:.0f}", f"{theirs:.0f} (epoll page server)", f"{ratio:.3f}", f">= {target}",
                       ratio >= target)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
