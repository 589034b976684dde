#!/usr/bin/python3
"""A desk's Kerberos sign-on against a server, for the package test: TLS
(the server's certificate checked against CAFILE, name localhost), then
SIGNON HELLO, SIGNON KERBEROS with a ticket for memotak@localhost from the
credential cache, and what the server answered, one line:
  DONE <name>           signed on (and the server's final token checked)
  ERROR <text>          refused
With --twice the same ticket is sent again on a second connection, whose
answer is a second line: a server with a working replay cache refuses it.

  sign_on_peer.py HOST PORT CAFILE CCACHE [--twice]
"""
import base64
import socket
import ssl
import sys

import gssapi

STX, ETX, LF = "\x02", "\x03", "\n"


def frame(step, first="", second=""):
    return (STX + "SIGNON" + LF + step + LF + first + LF + second + ETX).encode("ascii")


def read_frame(stream, pending):
    while ETX.encode() not in pending[0]:
        data = stream.recv(65536)
        if not data:
            return None
        pending[0] += data
    raw, _, pending[0] = pending[0].partition(ETX.encode())
    return raw.decode("latin-1").lstrip(STX).split(LF)


def answer(fields):
    if fields is None:
        return "CLOSED"
    if fields[0] == "SIGNON" and len(fields) > 2:
        return fields[1] + " " + fields[2]
    # An ERROR frame: its text, then the word ERROR.
    if len(fields) > 1 and fields[1] == "ERROR":
        return "ERROR " + fields[0]
    return "OTHER " + fields[0]


def sign_on(host, port, context, token, initiator=None):
    with socket.create_connection((host, port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as stream:
            pending = [b""]
            stream.sendall(frame("HELLO", "kerberos first-use"))
            use = read_frame(stream, pending)
            if answer(use) != "USE kerberos":
                return answer(use)
            stream.sendall(frame("KERBEROS", base64.b64encode(token).decode("ascii")))
            reply = read_frame(stream, pending)
            if reply is not None and reply[0] == "SIGNON" and reply[1] == "DONE" and initiator is not None:
                final = base64.b64decode(reply[3]) if len(reply) > 3 and reply[3] else None
                if final:
                    initiator.step(final)
                if not initiator.complete:
                    return "UNPROVEN the server's final token did not prove it"
            return answer(reply)


def main():
    host, port, cafile, cache = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    twice = "--twice" in sys.argv[5:]
    context = ssl.create_default_context(cafile=cafile)
    credentials = gssapi.Credentials(usage="initiate", store={"ccache": "FILE:" + cache})
    target = gssapi.Name("memotak@localhost", gssapi.NameType.hostbased_service)
    initiator = gssapi.SecurityContext(name=target, creds=credentials, usage="initiate",
                                       mech=gssapi.MechType.kerberos,
                                       flags=[gssapi.RequirementFlag.mutual_authentication])
    token = initiator.step()
    print(sign_on(host, port, context, token, initiator))
    if twice:
        print(sign_on(host, port, context, token))


if __name__ == "__main__":
    main()
