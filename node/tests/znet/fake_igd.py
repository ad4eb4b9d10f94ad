#!/usr/bin/env python3
"""A fake Internet Gateway Device on loopback for the port-mapping test.

Answers SSDP searches sent to 239.255.255.250:1900 through the loopback
interface, serves a WANIPConnection:1 description and answers the SOAP
actions, appending one line per action to the log file. Prints its HTTP port
on the first line of standard output once ready.

usage: fake_igd.py LOG_FILE [REFUSED_DESCRIPTION]
"""
import http.server
import re
import socket
import struct
import sys
import threading

LOG = sys.argv[1]
REFUSED = sys.argv[2] if len(sys.argv) > 2 else ""
SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"


def description(port):
    return f"""<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<URLBase>http://127.0.0.1:{port}</URLBase>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>fake gateway</friendlyName>
<UDN>uuid:fake-igd</UDN>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<UDN>uuid:fake-wan</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/cif</controlURL><eventSubURL>/cif-ev</eventSubURL><SCPDURL>/cif.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<UDN>uuid:fake-conn</UDN>
<serviceList><service>
<serviceType>{SERVICE}</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl</controlURL><eventSubURL>/ev</eventSubURL><SCPDURL>/scpd.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
"""


def envelope(body):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>' + body +
            '</s:Body></s:Envelope>')


def log(line):
    with open(LOG, "a") as f:
        f.write(line + "\n")


def arg(body, name):
    m = re.search(r"<%s>(.*?)</%s>" % (name, name), body, re.S)
    return m.group(1) if m else ""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, kind="text/xml"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind + '; charset="utf-8"')
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/desc.xml":
            self.reply(200, description(self.server.server_port))
        else:
            self.reply(404, "")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
        if action == "AddPortMapping":
            fields = [arg(body, n) for n in ("NewProtocol", "NewExternalPort", "NewInternalClient",
                                             "NewInternalPort", "NewLeaseDuration", "NewPortMappingDescription")]
            log("AddPortMapping " + " ".join(fields[:5]) + " " + fields[5])
            if fields[5] == REFUSED:
                fault = ('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
                         '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>718</errorCode>'
                         '<errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail></s:Fault>')
                self.reply(500, envelope(fault))
                return
            self.reply(200, envelope(f'<u:AddPortMappingResponse xmlns:u="{SERVICE}"/>'))
        elif action == "GetExternalIPAddress":
            log("GetExternalIPAddress")
            self.reply(200, envelope(f'<u:GetExternalIPAddressResponse xmlns:u="{SERVICE}">'
                                     '<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>'
                                     '</u:GetExternalIPAddressResponse>'))
        elif action == "GetStatusInfo":
            self.reply(200, envelope(f'<u:GetStatusInfoResponse xmlns:u="{SERVICE}">'
                                     '<NewConnectionStatus>Connected</NewConnectionStatus>'
                                     '<NewLastConnectionError>ERROR_NONE</NewLastConnectionError>'
                                     '<NewUptime>100</NewUptime></u:GetStatusInfoResponse>'))
        else:
            self.reply(500, envelope("<s:Fault><faultcode>s:Client</faultcode></s:Fault>"))


def ssdp_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", 1900))
    mreq = struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton("127.0.0.1"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    return s


def ssdp(s, http_port):
    while True:
        data, sender = s.recvfrom(4096)
        text = data.decode(errors="replace")
        if not text.startswith("M-SEARCH"):
            continue
        target = re.search(r"(?im)^ST:\s*(.*?)\s*$", text)
        st = target.group(1) if target else ""
        if st not in ("urn:schemas-upnp-org:device:InternetGatewayDevice:1", "ssdp:all", "upnp:rootdevice"):
            continue
        log("M-SEARCH " + st)
        answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nEXT:\r\n"
                  f"LOCATION: http://127.0.0.1:{http_port}/desc.xml\r\nSERVER: fake/1.0 UPnP/1.0 fake/1.0\r\n"
                  f"ST: {st}\r\nUSN: uuid:fake-igd::{st}\r\n\r\n")
        s.sendto(answer.encode(), sender)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
# Bound and joined before the port is announced, so no search is missed.
threading.Thread(target=ssdp, args=(ssdp_socket(), server.server_port), daemon=True).start()
print(server.server_port, flush=True)
server.serve_forever()
