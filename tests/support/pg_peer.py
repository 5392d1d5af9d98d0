"""A PostgreSQL-protocol server on a free loopback port that lets every login
in and then never answers a statement: a hung server, or a network path that
drops everything after the login.

Usage: pg_peer.py DIR [--cancel]
Writes DIR/port once listening, and one line per event to DIR/events:
"login", "hold TEXT" (a query left unanswered), "cancel", "answer STATEMENT".
The driver's own set-up queries (SET, SHOW, SELECT) are answered.
SIGUSR1: connections made from then on answer every statement.
DIR/mode, when present, overrides that for every statement: "answer",
"hold", or "drop" (the connection is closed at its first statement, and on
entering it every open connection is closed, as by a restart). "stored N" is
written when N rows become durable: at COMMIT, or an INSERT outside one.
--cancel: a cancel request ends the statement it names with the server's
cancel error; without it, the cancel connection is held open unanswered.
"""
import os
import signal
import socket
import struct
import sys
import threading
import time

SSL_REQUEST, GSS_REQUEST, CANCEL_REQUEST = 80877103, 80877104, 80877102
PROTOCOL_3 = 196608

answer_all = False
lock = threading.Lock()
sessions = {}  # backend id -> (socket, send lock)
held_cancels = set()  # cancel connections held open


def on_usr1(signum, frame):
    global answer_all
    answer_all = True


def event(line):
    with lock:
        with open(os.path.join(sys.argv[1], "events"), "a") as f:
            f.write(line.replace("\n", " ") + "\n")


def message(kind, body=b""):
    return kind + struct.pack("!i", len(body) + 4) + body


def receive(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            raise EOFError
        data += part
    return data


def mode():
    try:
        with open(os.path.join(sys.argv[1], "mode")) as f:
            return f.read().strip()
    except OSError:
        return None


def close_all():
    """A restart: every connection ends."""
    with lock:
        conns = [c for c, _ in sessions.values()] + list(held_cancels)
    for c in conns:
        try:
            c.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def watch_mode():
    last = None
    while True:
        now = mode()
        if now == "drop" and last != "drop":
            close_all()
        last = now
        time.sleep(0.02)


def results(text, status, pending=None):
    """Replies to a simple query: one result per statement, then ready.
    pending[0] counts the INSERTs of the open transaction."""
    out = b""
    for part in [p.strip() for p in text.split(";") if p.strip()]:
        word = part.split()[0].upper()
        if pending is not None:
            if word == "INSERT" and status == b"I":
                event("stored 1")
            elif word == "INSERT":
                pending[0] += 1
            elif word in ("COMMIT", "END") and pending[0]:
                event("stored %d" % pending[0])
                pending[0] = 0
            elif word == "ROLLBACK":
                pending[0] = 0
        if word in ("SELECT", "SHOW"):
            column = b"x\0" + struct.pack("!ihihih", 0, 0, 25, -1, -1, 0)
            out += message(b"T", struct.pack("!h", 1) + column)
            rows = 0
            if word == "SHOW":
                out += message(b"D", struct.pack("!hi", 1, 14) + b"read committed")
                rows = 1
            out += message(b"C", ("%s %d" % (word, rows)).encode() + b"\0")
        elif word == "INSERT":
            out += message(b"C", b"INSERT 0 1\0")
        else:
            if word in ("BEGIN", "START"):
                status = b"T"
            elif word in ("COMMIT", "ROLLBACK", "END"):
                status = b"I"
            out += message(b"C", word.encode() + b"\0")
    return out + message(b"Z", status), status


def set_up_only(text):
    return all(p.strip().split()[0].upper() in ("SET", "SHOW", "SELECT")
               for p in text.split(";") if p.strip())


def cancel(conn, honour):
    event("cancel")
    pid, key = struct.unpack("!ii", receive(conn, 8))
    if honour:
        with lock:
            target = sessions.get(pid)
        if target and key == pid * 7:
            error = b"SERROR\0C57014\0Mcanceling statement due to user request\0\0"
            with target[1]:
                target[0].sendall(message(b"E", error) + message(b"Z", b"I"))
        conn.close()
        return
    while conn.recv(4096):
        pass


def serve(conn, pid, honour):
    answering = answer_all
    send_lock = threading.Lock()
    status = b"I"
    pending = [0]
    try:
        while True:
            length, code = struct.unpack("!ii", receive(conn, 8))
            if code in (SSL_REQUEST, GSS_REQUEST):
                conn.sendall(b"N")
            elif code == CANCEL_REQUEST:
                with lock:
                    held_cancels.add(conn)
                try:
                    return cancel(conn, honour)
                finally:
                    with lock:
                        held_cancels.discard(conn)
            else:
                receive(conn, length - 8)
                break
        out = message(b"R", struct.pack("!i", 0))
        for name, value in (("server_version", "15.0"), ("server_encoding", "UTF8"),
                            ("client_encoding", "UTF8"), ("DateStyle", "ISO, MDY"),
                            ("integer_datetimes", "on"), ("standard_conforming_strings", "on")):
            out += message(b"S", name.encode() + b"\0" + value.encode() + b"\0")
        out += message(b"K", struct.pack("!ii", pid, pid * 7)) + message(b"Z", status)
        with lock:
            sessions[pid] = (conn, send_lock)
        conn.sendall(out)
        event("login")
        while True:
            kind = receive(conn, 1)
            (length,) = struct.unpack("!i", receive(conn, 4))
            body = receive(conn, length - 4)
            if kind == b"X":
                return
            if kind != b"Q":
                continue
            text = body.rstrip(b"\0").decode("utf-8", "replace")
            now = mode()
            if now == "drop" and not set_up_only(text):
                event("drop " + text)
                return
            if (now == "answer" if now else answering) or set_up_only(text):
                for part in text.split(";"):
                    if part.strip() and not set_up_only(part):
                        event("answer " + part.strip())
                reply, status = results(text, status, pending)
                with send_lock:
                    conn.sendall(reply)
            else:
                event("hold " + text)
    except (EOFError, OSError):
        pass
    finally:
        with lock:
            sessions.pop(pid, None)
        conn.close()


def main():
    honour = "--cancel" in sys.argv[2:]
    signal.signal(signal.SIGUSR1, on_usr1)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port_file = os.path.join(sys.argv[1], "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    threading.Thread(target=watch_mode, daemon=True).start()
    pid = 1000
    while True:
        conn, _ = listener.accept()
        pid += 1
        threading.Thread(target=serve, args=(conn, pid, honour), daemon=True).start()


if __name__ == "__main__":
    main()
