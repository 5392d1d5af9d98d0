"""HTTP server on loopback for router tests: answers every request with 200
and appends the request line and headers to the file named on the command
line. Prints its port on the first line of standard output."""
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def record(self):
        with open(sys.argv[1], "ab") as f:
            f.write(self.raw_requestline)
            for name, value in self.headers.items():
                f.write(("%s: %s\r\n" % (name, value)).encode("latin-1"))
            f.write(b"\r\n")
        body = b"done\r\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = record
    do_POST = record

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
