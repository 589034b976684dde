#!/usr/bin/python3
"""A TLS peer that plays the message server, for the client's tests.

    tls_peer.py DIR [--lifetime SECONDS]

Makes a throw-away certificate authority and server certificates in DIR
(with openssl), then listens on 127.0.0.1 with one server per kind:

  good        a certificate of the test CA for "localhost"
  wrongname   a certificate of the test CA for "other.invalid"
  untrusted   a certificate for "localhost" of a CA nobody trusts
  selfsigned  a self-signed certificate for "localhost" (to be pinned)
  expired     a certificate of the test CA for "localhost", expired in 2020
  flood       as good, but answers CONNECT with 70,000 bytes without an ETX
  closing     as good, but ends the TLS stream (close_notify) after its note
  tampered    as good, but its proxy changes a byte of the first record of
              data from the server
  silent      plain TCP that takes the connection and never answers
  plain       plain TCP that answers in plain frames, as a server without TLS
  bigrecord   plain TCP that answers with a TLS record larger than any allowed
  plainecho   plain frames, as the good server speaks them inside TLS
  previous    as good, but a server of the previous release: it knows no
              sign-on and leaves SIGNON HELLO unanswered
  firstuse    as good, with first-use sign-on: a name's first sign-on binds
              it; later ones must bring the secret issued last or the one
              before (a replay of an older one is refused with an ERROR and
              the connection closed). DIR/firstuse.reset, when it appears,
              releases every name (and goes).
  kerberos    as good, with Kerberos sign-on: the client's token accepted
              with GSSAPI from the keytab of --keytab; DONE with the
              principal's user part and the final token
  impostor    as firstuse, but its DONE names "bob" whoever signs on, and a
              CONNECT with another name gets the ERROR "Signed on as bob;
              cannot log on as NAME", and the close
  hostile     as good, but its sign-on answers the client's Kerberos token
              with a MORE that is no Base64

The TLS servers but previous answer SIGNON HELLO with SIGNON USE none,
unless their kind says otherwise; a frame before the sign-on is done is
not answered. Each kind's sign-ons go to KIND.signon, a line each ("done
NAME", "refused NAME").

The TLS servers and plainecho answer CONNECT with a note, each MESSAGE
frame from the client with a note of the same text (for timing a round),
and USRLIST with a list of 4,000 users (user00000 to user03999).

Each kind is reached through a recording proxy: port_KIND in DIR/peer.info
is the proxy's, which forwards to the server and appends what passes to
KIND.up (client to server) and KIND.down (server to client), and a byte
per connection to KIND.accepts. What a TLS
server decrypts from the client goes to KIND.received; when it holds a
whole CONNECT frame the server sends a MESSAGE (text "secret note over
TLS") with a new id. DIR/peer.info also holds fp_KIND (the certificate's
SHA-256 fingerprint as openssl prints it) and ca_der (the test CA, DER).
It is written whole, "ready=1" last. The peer ends when DIR/stop appears,
or after --lifetime seconds (default 600).
"""

import argparse
import base64
import hashlib
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

TLS_KINDS = ["good", "wrongname", "untrusted", "selfsigned", "expired", "flood", "closing", "tampered",
             "previous", "firstuse", "kerberos", "hostile", "impostor"]
SIGNON_SAME_AS_GOOD = ["flood", "closing", "tampered", "previous", "firstuse", "kerberos", "hostile", "impostor"]
RAW_KINDS = ["silent", "plain", "bigrecord", "plainecho"]
MESSAGE_TEXT = b"secret note over TLS"
OPENSSL = "/usr/bin/openssl"


def run(*args, cwd):
    subprocess.run([OPENSSL, *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(d):
    def key(name):
        run("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", f"{name}.key", cwd=d)

    def ca(name, subject):
        key(name)
        run("req", "-x509", "-new", "-key", f"{name}.key", "-days", "2", "-subj", subject,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-out", f"{name}.pem", cwd=d)

    def leaf_request(name, host):
        key(name)
        run("req", "-new", "-key", f"{name}.key", "-subj", f"/CN={host}",
            "-addext", f"subjectAltName=DNS:{host}", "-addext", "extendedKeyUsage=serverAuth",
            "-out", f"{name}.csr", cwd=d)

    def leaf(name, host, issuer):
        leaf_request(name, host)
        with open(os.path.join(d, f"{name}.ext"), "w") as ext:
            ext.write(f"subjectAltName=DNS:{host}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.pem", "-CAkey", f"{issuer}.key",
            "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem", cwd=d)

    ca("ca", "/CN=Memotak test CA/O=Tarvenix test")
    ca("otherca", "/CN=Untrusted test CA/O=Nobody")
    leaf("good", "localhost", "ca")
    leaf("wrongname", "other.invalid", "ca")
    leaf("untrusted", "localhost", "otherca")
    key("selfsigned")
    run("req", "-x509", "-new", "-key", "selfsigned.key", "-days", "2", "-subj", "/CN=localhost",
        "-addext", "subjectAltName=DNS:localhost", "-addext", "extendedKeyUsage=serverAuth",
        "-out", "selfsigned.pem", cwd=d)
    # openssl ca is the one that sets dates in the past.
    leaf_request("expired", "localhost")
    os.makedirs(os.path.join(d, "issued"), exist_ok=True)
    open(os.path.join(d, "index.txt"), "w").close()
    with open(os.path.join(d, "serial"), "w") as serial:
        serial.write("1000\n")
    with open(os.path.join(d, "ca.cnf"), "w") as cnf:
        cnf.write(f"""[ca]
default_ca = test
[test]
database = {d}/index.txt
new_certs_dir = {d}/issued
serial = {d}/serial
default_md = sha256
policy = anything
copy_extensions = copy
unique_subject = no
[anything]
commonName = supplied
""")
    run("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-in", "expired.csr",
        "-out", "expired.pem", "-startdate", "20200101000000Z", "-enddate", "20200201000000Z", "-notext", cwd=d)
    # These servers show the good certificate.
    for kind in SIGNON_SAME_AS_GOOD:
        for part in ("pem", "key"):
            with open(os.path.join(d, f"good.{part}"), "rb") as src, \
                    open(os.path.join(d, f"{kind}.{part}"), "wb") as dst:
                dst.write(src.read())
    run("x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der", cwd=d)


def fingerprint(d, name):
    der = subprocess.run([OPENSSL, "x509", "-in", os.path.join(d, f"{name}.pem"), "-outform", "DER"],
                         check=True, capture_output=True).stdout
    digest = hashlib.sha256(der).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


def append(path, data, lock):
    with lock:
        with open(path, "ab") as out:
            out.write(data)


class Peer:
    def __init__(self, d, keytab=None):
        self.d = d
        self.keytab = keytab
        # first-use: name -> [SHA-256 of the current secret, of the last issued]
        self.bindings = {}
        self.lock = threading.Lock()
        self.next_id = 1000
        self.stopping = threading.Event()

    def listen(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        s.listen(16)
        s.settimeout(0.2)
        return s

    def serve(self, listener, handler):
        def loop():
            while not self.stopping.is_set():
                try:
                    conn, _ = listener.accept()
                except socket.timeout:
                    continue
                except OSError:
                    return
                conn.settimeout(None)
                threading.Thread(target=self.guard, args=(handler, conn), daemon=True).start()
        threading.Thread(target=loop, daemon=True).start()

    def guard(self, handler, conn):
        try:
            handler(conn)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def tls_handler(self, kind):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(os.path.join(self.d, f"{kind}.pem"), os.path.join(self.d, f"{kind}.key"))

        def handle(conn):
            conn.settimeout(30)
            tls = context.wrap_socket(conn, server_side=True)
            self.frames(kind, tls)
        return handle

    def note(self, text):
        with self.lock:
            self.next_id += 1
            message_id = self.next_id
        return b"\x02MESSAGE\n2002-05-17 10:20:30\nmjones\n" + str(message_id).encode() + b"\n" + text + b"\x03"

    def signon_log(self, kind, line):
        append(os.path.join(self.d, f"{kind}.signon"), line.encode() + b"\n", self.lock)

    def signon(self, kind, frame, stream, state):
        """One SIGNON frame; False when the connection is to close."""
        lines = frame[1:].split(b"\n")
        step = lines[1] if len(lines) > 1 else b""
        first = lines[2] if len(lines) > 2 else b""
        second = lines[3] if len(lines) > 3 else b""
        if kind == "previous":
            return True
        if step == b"HELLO":
            mechanism = {"firstuse": b"first-use", "impostor": b"first-use", "kerberos": b"kerberos",
                         "hostile": b"kerberos"}.get(kind, b"none")
            if mechanism != b"none" and mechanism not in first.split(b" "):
                stream.sendall(b"\x02This server needs sign-on. Install the current Memotak.\nERROR\x03")
                return False
            stream.sendall(b"\x02SIGNON\nUSE\n" + mechanism + b"\n\x03")
            state["signed"] = mechanism == b"none"
            return True
        if step == b"FIRST-USE" and kind == "firstuse":
            name = first.decode(errors="replace")
            reset = os.path.join(self.d, "firstuse.reset")
            with self.lock:
                if os.path.exists(reset):
                    self.bindings.clear()
                    os.remove(reset)
                try:
                    brought = hashlib.sha256(base64.b64decode(second, validate=True)).digest() if second else None
                except ValueError:
                    brought = None
                bound = self.bindings.get(name)
                if bound is not None and brought not in bound:
                    refused = True
                else:
                    refused = False
                    fresh = os.urandom(32)
                    digest = hashlib.sha256(fresh).digest()
                    current = brought if bound is not None and brought == bound[1] else (bound[0] if bound else digest)
                    self.bindings[name] = [current, digest]
            if refused:
                self.signon_log(kind, f"refused {name}")
                stream.sendall(b"\x02The name " + first + b" is signed on from another computer. Ask your "
                               b"administrator to release it (memotak-server users --reset " + first + b").\nERROR\x03")
                return False
            self.signon_log(kind, f"done {name}")
            state["signed"] = True
            stream.sendall(b"\x02SIGNON\nDONE\n" + first + b"\n" + base64.b64encode(fresh) + b"\x03")
            return True
        if step == b"FIRST-USE" and kind == "impostor":
            state["signed"] = True
            state["name"] = b"bob"
            stream.sendall(b"\x02SIGNON\nDONE\nbob\n" + base64.b64encode(os.urandom(32)) + b"\x03")
            return True
        if step == b"KERBEROS" and kind == "hostile":
            stream.sendall(b"\x02SIGNON\nMORE\n!!! no token !!!\n\x03")
            return True
        if step == b"KERBEROS" and kind == "kerberos":
            import gssapi
            if "context" not in state:
                os.environ["KRB5_KTNAME"] = self.keytab or ""
                state["context"] = gssapi.SecurityContext(usage="accept")
            context = state["context"]
            try:
                out = context.step(base64.b64decode(first, validate=True))
            except (gssapi.exceptions.GSSError, ValueError) as error:
                self.signon_log(kind, f"refused ({error})")
                stream.sendall(b"\x02Kerberos refused the sign-on.\nERROR\x03")
                return False
            if not context.complete:
                stream.sendall(b"\x02SIGNON\nMORE\n" + base64.b64encode(out or b"") + b"\n\x03")
                return True
            name = str(context.initiator_name).split("@")[0]
            self.signon_log(kind, f"done {name}")
            state["signed"] = True
            stream.sendall(b"\x02SIGNON\nDONE\n" + name.encode() + b"\n" + base64.b64encode(out or b"") + b"\x03")
            return True
        stream.sendall(b"\x02The sign-on went wrong.\nERROR\x03")
        return False

    def frames(self, kind, stream):
        """Plays the server's side of the frames on `stream` (TLS or plain)."""
        pending = b""
        state = {"signed": kind not in ("firstuse", "kerberos", "hostile", "impostor")}
        while True:
            data = stream.recv(65536)
            if not data:
                return
            append(os.path.join(self.d, f"{kind}.received"), data, self.lock)
            pending += data
            while b"\x03" in pending:
                frame, pending = pending.split(b"\x03", 1)
                if frame.startswith(b"\x02SIGNON\n"):
                    if not self.signon(kind, frame, stream, state):
                        return
                    continue
                if not state["signed"]:
                    continue
                if frame.startswith(b"\x02CONNECT\n"):
                    name = frame.split(b"\n")[1] if frame.count(b"\n") >= 1 else b""
                    if "name" in state and name != state["name"]:
                        stream.sendall(b"\x02Signed on as " + state["name"] + b"; cannot log on as " + name +
                                       b"\nERROR\x03")
                        if hasattr(stream, "unwrap"):
                            stream.unwrap()
                        return
                    if kind == "flood":
                        stream.sendall(b"\x02" + b"x" * 70000)
                        continue
                    stream.sendall(self.note(MESSAGE_TEXT))
                    if kind == "closing":
                        stream.unwrap()
                        return
                elif frame.startswith(b"\x02USRLIST\n"):
                    # A big office's list: 4,000 users, some 60 KB in one
                    # frame, over four records.
                    users = b"\n".join(b"1    user%05d" % i for i in range(4000))
                    stream.sendall(b"\x02USRLIST\n" + users + b"\x03")
                elif frame.startswith(b"\x02MESSAGE\n"):
                    # MESSAGE, sender, recipient, then the text.
                    parts = frame.split(b"\n", 3)
                    if len(parts) == 4:
                        stream.sendall(self.note(parts[3]))

    def raw_handler(self, kind):
        def handle(conn):
            conn.settimeout(30)
            first = conn.recv(65536)
            if not first:
                return
            if kind == "plainecho":
                # Whatever the first read brought is handed on in front.
                self.frames(kind, PrefixedStream(conn, first))
                return
            if kind == "plain":
                conn.sendall(b"\x02This server speaks no TLS\nERROR\x03")
            elif kind == "bigrecord":
                conn.sendall(b"\x16\x03\x03\xff\xff" + b"\x00" * 40000)
            while conn.recv(65536):
                pass
        return handle

    def proxy_handler(self, kind, port):
        def pipe(src, dst, path, tamper=False):
            stream = b""
            tampered = False
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    append(path, data, self.lock)
                    if tamper and not tampered:
                        # Records: type, version, length; the first record
                        # of application data (23) loses its last byte's bits.
                        stream += data
                        offset = 0
                        while offset + 5 <= len(stream):
                            length = int.from_bytes(stream[offset + 3:offset + 5], "big")
                            if offset + 5 + length > len(stream):
                                break
                            if stream[offset] == 23:
                                end = offset + 5 + length - 1 - (len(stream) - len(data))
                                if 0 <= end < len(data):
                                    data = data[:end] + bytes([data[end] ^ 0xFF]) + data[end + 1:]
                                    tampered = True
                                break
                            offset += 5 + length
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                for s in (src, dst):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        def handle(client):
            append(os.path.join(self.d, f"{kind}.accepts"), b".", self.lock)
            upstream = socket.create_connection(("127.0.0.1", port))
            back = threading.Thread(target=pipe, args=(upstream, client, os.path.join(self.d, f"{kind}.down"),
                                                       kind == "tampered"), daemon=True)
            back.start()
            pipe(client, upstream, os.path.join(self.d, f"{kind}.up"))
            back.join(30)
            upstream.close()
        return handle


class PrefixedStream:
    """A plain socket with bytes already read put back in front."""

    def __init__(self, sock, prefix):
        self.sock = sock
        self.prefix = prefix

    def recv(self, size):
        if self.prefix:
            data, self.prefix = self.prefix, b""
            return data
        return self.sock.recv(size)

    def sendall(self, data):
        self.sock.sendall(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--lifetime", type=float, default=600)
    parser.add_argument("--keytab", help="the service's keytab, for the kerberos kind")
    args = parser.parse_args()
    d = os.path.abspath(args.dir)
    os.makedirs(d, exist_ok=True)
    make_certificates(d)
    peer = Peer(d, args.keytab)
    info = []
    for kind in TLS_KINDS + RAW_KINDS:
        server = peer.listen()
        peer.serve(server, peer.tls_handler(kind) if kind in TLS_KINDS else peer.raw_handler(kind))
        proxy = peer.listen()
        peer.serve(proxy, peer.proxy_handler(kind, server.getsockname()[1]))
        info.append(f"port_{kind}={proxy.getsockname()[1]}")
        for suffix in ("received", "up", "down", "accepts"):
            open(os.path.join(d, f"{kind}.{suffix}"), "wb").close()
    for kind in TLS_KINDS:
        info.append(f"fp_{kind}={fingerprint(d, kind)}")
    info.append(f"ca_der={os.path.join(d, 'ca.der')}")
    info.append("ready=1")
    with open(os.path.join(d, "peer.info.new"), "w") as out:
        out.write("\n".join(info) + "\n")
    os.rename(os.path.join(d, "peer.info.new"), os.path.join(d, "peer.info"))
    deadline = time.monotonic() + args.lifetime
    stop = os.path.join(d, "stop")
    while not os.path.exists(stop) and time.monotonic() < deadline:
        time.sleep(0.2)
    peer.stopping.set()
    return 0


if __name__ == "__main__":
    sys.exit(main())
