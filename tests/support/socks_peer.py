"""A SOCKS5 proxy on a free loopback port, for the proxy tests.

Usage: socks_peer.py DIR
Writes DIR/port once listening; each CONNECT is relayed and its target,
as the client gave it ("name:port" or "address:port"), appended to DIR/connects.
No authentication; IPv4 addresses and names only.
"""
import os
import socket
import struct
import sys
import threading


def relay(a, b):
    try:
        while True:
            data = a.recv(4096)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        try:
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def exactly(c, n):
    data = b""
    while len(data) < n:
        more = c.recv(n - len(data))
        if not more:
            raise OSError("closed")
        data += more
    return data


def serve(c, log):
    try:
        greeting = exactly(c, 2)
        exactly(c, greeting[1])
        c.sendall(b"\x05\x00")
        head = exactly(c, 4)
        if head[3] == 1:
            host = socket.inet_ntoa(exactly(c, 4))
        elif head[3] == 3:
            host = exactly(c, exactly(c, 1)[0]).decode()
        else:
            c.sendall(b"\x05\x08\x00\x01" + b"\x00" * 6)
            return
        port = struct.unpack(">H", exactly(c, 2))[0]
        with open(log, "a") as f:
            f.write("%s:%d\n" % (host, port))
        # Names are the proxy's to look up: every one here is loopback.
        upstream = socket.create_connection(("127.0.0.1", port))
        c.sendall(b"\x05\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))
        threading.Thread(target=relay, args=(c, upstream), daemon=True).start()
        relay(upstream, c)
    except OSError:
        pass


def main():
    folder = sys.argv[1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(os.path.join(folder, "port.tmp"), "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    log = os.path.join(folder, "connects")
    while True:
        c, _ = listener.accept()
        threading.Thread(target=serve, args=(c, log), daemon=True).start()


main()
