#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ (small inputs taken from the
unit tests' cases). Re-run after changing it; files are overwritten, not added."""
import hashlib
import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus")


def put(target, data):
    if isinstance(data, str):
        data = data.encode()
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def u32(v): return struct.pack(">I", v)
def i64(v): return struct.pack(">q", v)
def s(t): t = t.encode() if isinstance(t, str) else t; return u32(len(t)) + t
def flag(b): return b"\x01" if b else b"\x00"
def strs(l): return u32(len(l)) + b"".join(s(x) for x in l)


def wso(i):
    return (s("sess-1") + s("RND-4f2a%d" % i) + s("https://app.example.test:8443/login") +
            s("https://app.example.test") + s("https://app.example.test/login") + s("alice") + s("") +
            s("user") + s("pw") + s("https://app.example.test/api/login") + s("pw") + s("form") +
            s("admins") + strs(["app.example.test", "cdn.example.test"]) + flag(i % 2) + s("") + s(""))


def mount(p): return s(p) + i64(10 << 30) + i64(100 << 30) + u32(5)


def details():
    return (u32(2) + mount("/") + mount("/var") + i64(1 << 30) + i64(8 << 30) + s("Debian Linux 12") + s("hid") +
            s("gw1") + s("x86_64") + s("debian") + u32(3) + i64(0) + s("") + s("") + s("") + s("") + s("") +
            s("1.0.0") + s("2026-01-01") + s("abc123") + u32(1) + u32(60) + u32(300) + s("ok") + s("") + s("") +
            s("") + s(""))


records = {
    0x20: [u32(100002) + s("id1") + s("sess-1") + u32(2) + wso(0) + wso(1) + s("ext1"),
           u32(100001) + s("id1") + s("sess-1") + u32(1) + wso(0),
           u32(100002) + s("id1") + s("sess-1") + u32(0)],
    0x21: [u32(100001) + s("id1") + s("ok") + s("")],
    0x22: [u32(100001) + s("id2") + s("sess-1")],
    0x23: [u32(100001) + s("id2") + s("ok")],
    0x24: [u32(100003) + s("client") + s("secret") + s("1.0.0") + s("gw1") + s("icap") + s("-----BEGIN CERTIFICATE REQUEST-----")],
    0x25: [u32(100001) + flag(True) + s("registered") + strs(["10.0.0.0/8"]) + s("-----BEGIN CERTIFICATE-----") + s("CA"),
           u32(100001) + flag(False) + s("denied") + u32(0) + s("") + s("")],
    0x26: [u32(100001) + s("id3") + s("sess-1") + s("RND-4f2a")],
    0x27: [u32(100001) + s("id3") + s("ok") + s("sess-1") + wso(0), u32(100002) + s("x")],
    0x28: [u32(100006) + s("1.0.0") + s("2026-01-01") + s("running") + details()],
    0x29: [u32(100001) + s("client") + s("secret") + s("1.0.0") + s("tcp") + s("ext1/app.example.test:443")],
    0x2A: [u32(100001) + flag(True) + s(""), u32(100001) + flag(False) + s("no route")],
    0x2B: [u32(100001) + s("client") + s("secret") + s("1.0.0") + s("ext1")],
    0x2C: [u32(100001) + flag(True) + s("")],
    0x30: [wso(0)],
    0x31: [details()],
    0x32: [mount("/")],
}
for code, payloads in records.items():
    for p in payloads:
        put("records", bytes([code]) + p)


def ws_frame(payload, opcode=2, fin=True):
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload


def control(code, payload): return bytes([code]) + u32(len(payload)) + payload


close_normal = ws_frame(struct.pack(">H", 1000), opcode=8)
for code in (0x20, 0x22, 0x25, 0x27, 0x2A, 0x2C):
    for p in records[code]:
        put("control_frame", b"\x00" + ws_frame(control(code, p)) + close_normal)
msg = control(0x20, records[0x20][0])
put("control_frame", b"\x00" + ws_frame(msg[:10], fin=False) + ws_frame(b"ping", opcode=9) +
    ws_frame(msg[10:], opcode=0) + ws_frame(struct.pack(">H", 1001) + b"bye", opcode=8))
put("control_frame", b"\x00" + ws_frame(b"\x21\x00\x00\x00\x09abc") + ws_frame(b"text", opcode=1))
put("control_frame", b"\x01" + ws_frame(b"GET / HTTP/1.1\r\n\r\n") + ws_frame(b"", opcode=2) + close_normal)
put("control_frame", b"\x01" + ws_frame(b"x" * 300) + ws_frame(b"pong", opcode=10))

for t in ["OU=Web Proxy gw1/CN=gw1", "C=DE/O=Example Corp/OU=a/OU=b/CN=x\\/y", "2.5.4.3=raw/CN=",
          "SERIALNUMBER=42/L=Berlin/ST=BE/STREET=Main 1/POSTALCODE=10115", "1.2.840.113549.1.9.1=a@b.c",
          "CN=gw1,O=Acme", "CN", "=x", "4294967295.1=x"]:
    for form in (0, 1):
        put("dn", bytes([form]) + t.encode())

for p, subj, sni in [("O=Example Corp/CN=*.example.com", "O=Example Corp/CN=www.example.com", "www.example.com"),
                     ("CN=[a-c]?.test", "CN=b1.test", "b1.test"), ("OU={x,y}/CN=\\/*", "OU=y/CN=/z", "bücher.example"),
                     ("2.5.4.10=Acme*", "O=Acme Inc", "*.example.com"), ("CN=", "CN=", "xn--bcher-kva.example")]:
    put("subject_pattern", "\0".join([p, subj, sni]))

for t in ["app.example.test:443", "[2001:db8::1]:8443", "::1", "ext1/app.example.test:443", "ext1/[::1]:80",
          "10.0.0.1", "::ffff:10.0.0.1", "10.0.0.0/8", "2001:db8::/32", "10.0.0.1, 192.168.0.0/16,::1",
          "a:b:80", "[a:1]", "/:80", "0.0.0.0/0"]:
    put("hostport", t)

for p, t in [("*.example.com", "www.example.com"), ("a?c", "abc"), ("[a-c]x", "bx"), ("[!a]x", "bx"),
             ("{foo,bar}.test", "bar.test"), ("\\*", "*"), ("[", "["), ("{a,{b,c}}", "c"), ("**a*b", "xxab")]:
    put("glob", p + "\0" + t)

put("whitelist", "https://app.example.test/login\0Mozilla/5.0 Session=s1 Role=admins\0*.corp.test\nhttps://ok.test\0admins,ops=https://app.example.test*\0*")
put("whitelist", "http://a b/\0Role=x\0\0\0*")
put("whitelist", "https://[::1]:8443/p?q#f\0Role=\0https://[::1]:8443\0=\0")

for body in ["user=u&pw=RND-4f2a", '{"a":{"b":{"pw":"RND-4f2a"}}}', '<login><pw>RND-4f2a</pw></login>',
             "CastleAuthorization=Basic+YWxpY2U6Uk5ELTRmMmE%3D",
             "--x\r\nContent-Disposition: form-data; name=\"pw\"\r\n\r\nRND-4f2a\r\n--x--",
             "7|0|5|https://a/|ABC|login|RND-4f2a|"]:
    for ct in range(8):
        # bool(type from table), index, property, key, password, bool(header), header, bool(body), body:
        # FuzzedDataProvider reads integral choices from the end, strings from the front.
        put("matcher", b"\x02pw\\\x08RND-4f2a\\\x08n3w&pw\\\x00" + body.encode() + bytes([1, ct, 1]))
put("matcher", b"\x02pw\\\x08RND-4f2a\\\x08x\\\x00" + b"Basic YWxpY2U6Uk5ELTRmMmE=\\\x00" + b"abcd" + bytes([1, 1, 0, 1]))

for t in ["10", "10GB", "2TB", " 7 GB", "5gb", "1tb", "x", "-3", "/:5GB\0/var:2TB\0/tmp", "9999999999999999TB"]:
    put("threshold", t)

put("settings", """retry_interval = 30
whitelisted_global_urls = ["https://ok.test", "*.corp.test"]
verify_disk_mounts = ["/:5GB", "/var:1TB"]
enable_ha_mode = "yes"
[tls.client]
minVersion = "1.2"
cipherSuites = ["TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "0xc02f"]
[shared]
syslog_address = "udp://127.0.0.1:514"
""")
put("settings", 'mixed = ["x", 1, true, 2.5]\nbig = 1e30\nneg = "-7"\nflag_int = true\n[a.b.c]\nd = { e = [1, [2]] }\n')

ua = "User-Agent: Mozilla/5.0 Session=s1 Role=admins\r\n"
connect = "CONNECT app.example.test:443 HTTP/1.1\r\nHost: app.example.test:443\r\n" + ua + "\r\n"
inner = ["POST /login?next=/ HTTP/1.1\r\nHost: app.example.test\r\n" + ua +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 18\r\n\r\nuser=u&pw=RND-4f2a",
         "POST /api HTTP/1.1\r\nHost: app.example.test\r\nTransfer-Encoding: chunked\r\n"
         "X-Forwarded-For: 10.0.0.1\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "GET https://other.test:8443/x HTTP/1.1\r\nHost: other.test:8443\r\nConnection: close\r\n\r\n",
         "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         "HEAD / HTTP/1.0\r\n\r\n"]
for chunk in range(4):
    put("request_head", bytes([chunk]) + (connect + "".join(inner)).encode())
put("request_head", b"\x00CONNECT [::1]:8443 HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n")
put("request_head", b"\x00CONNECT ext1/app.example.test:443 HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n")
put("request_head", b"\x00GET http://plain.test/ HTTP/1.1\r\nHost: plain.test\r\n\r\n")
put("request_head", b"\x00CONNECT [::1]:443 HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n")
put("request_head", b"\x00GET /p HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n")
put("request_head", b"\x00GET /p HTTP/1.1\r\nHost: ext1/a b\r\n\r\n")
