"""A PostgreSQL-protocol server on a free loopback port that lets every login
in and then never answers a statement: a hung server, or a network path that
drops everything after the login.

Usage: pg_peer.py DIR [--cancel | --close]
Writes DIR/port once listening, and one line per event to DIR/events:
"login", "hold TEXT" (a query left unanswered), "cancel", "answer STATEMENT",
"close TEXT" (the connection closed at that query).
The driver's own set-up queries (SET, SHOW, SELECT) are answered.
SIGUSR1: connections made from then on answer every statement.
--cancel: a cancel request ends the statement it names with the server's
cancel error; without it, the cancel connection is held open unanswered.
--close: the connection is closed at its first statement, without a word, as
by a server that restarts or a firewall that resets the session.
"""
import os
import signal
import socket
import struct
import sys
import threading

SSL_REQUEST, GSS_REQUEST, CANCEL_REQUEST = 80877103, 80877104, 80877102
PROTOCOL_3 = 196608

answer_all = False
lock = threading.Lock()
sessions = {}  # backend id -> (socket, send lock)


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


def results(text, status):
    """Replies to a simple query: one result per statement, then ready."""
    out = b""
    for part in [p.strip() for p in text.split(";") if p.strip()]:
        word = part.split()[0].upper()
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


def serve(conn, pid, honour, close):
    answering = answer_all
    send_lock = threading.Lock()
    status = b"I"
    try:
        while True:
            length, code = struct.unpack("!ii", receive(conn, 8))
            if code in (SSL_REQUEST, GSS_REQUEST):
                conn.sendall(b"N")
            elif code == CANCEL_REQUEST:
                return cancel(conn, honour)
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
            if answering or set_up_only(text):
                for part in text.split(";"):
                    if part.strip() and not set_up_only(part):
                        event("answer " + part.strip())
                reply, status = results(text, status)
                with send_lock:
                    conn.sendall(reply)
            elif close:
                event("close " + text)
                conn.shutdown(socket.SHUT_RDWR)
                conn.close()
                return
            else:
                event("hold " + text)
    except (EOFError, OSError):
        pass
    finally:
        with lock:
            sessions.pop(pid, None)


def main():
    honour = "--cancel" in sys.argv[2:]
    close = "--close" in sys.argv[2:]
    signal.signal(signal.SIGUSR1, on_usr1)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port_file = os.path.join(sys.argv[1], "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    pid = 1000
    while True:
        conn, _ = listener.accept()
        pid += 1
        threading.Thread(target=serve, args=(conn, pid, honour, close), daemon=True).start()


if __name__ == "__main__":
    main()
