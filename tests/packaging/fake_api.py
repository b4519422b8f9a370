#!/usr/bin/env python3
"""A stand-in for the miner's API on 127.0.0.1 that answers with chosen (hostile) bytes.

fake_api.py MODE [ARG]: prints the port it listens on, then serves connections until killed.
  reply FILE   answers every request with the bytes of FILE (no NUL added)
  silent       accepts and never answers
  flood        answers with endless bytes
Every connection is served on its own thread; the process ends itself after 60 seconds.
"""
import socket
import sys
import threading
import time


def serve(conn, mode, payload):
    try:
        conn.settimeout(5)
        conn.recv(1024)
        if mode == "reply":
            conn.sendall(payload)
        elif mode == "silent":
            time.sleep(10)
        elif mode == "flood":
            chunk = b"KHS=9;" * 4096
            end = time.monotonic() + 10
            while time.monotonic() < end:
                conn.sendall(chunk)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    mode = sys.argv[1]
    payload = open(sys.argv[2], "rb").read() if mode == "reply" else b""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(1)
    print(listener.getsockname()[1], flush=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn, mode, payload), daemon=True).start()


if __name__ == "__main__":
    main()
