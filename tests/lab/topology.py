"""What the lab (tests/lab/lab) builds, as the end-to-end checks expect to see it.

Kept beside the lab script; when an address changes there, it changes here.
"""

import os

# The lab's namespaces share a prefix (KXLAB_PREFIX, default "kxlab").
PREFIX = os.environ.get("KXLAB_PREFIX", "kxlab")
NS_HOST = PREFIX + "-host"

# RFC 5780 servers (primary addresses), the STUN server without RFC 5780, the silent address.
STUN_RFC5780_V4 = ["203.0.113.1", "203.0.113.11", "203.0.113.21"]
STUN_RFC5780_V6 = ["2001:db8:100::1", "2001:db8:100::11", "2001:db8:100::21"]
STUN_PLAIN = {"ipv4": "203.0.113.31:3478", "ipv6": "[2001:db8:100::31]:3478"}
STUN_SILENT = {"ipv4": "203.0.113.41:3478", "ipv6": "[2001:db8:100::41]:3478"}

GATEWAY_NAME = "Kestrelix Lab Gateway"
GATEWAY_LOCATION_HOST = "192.168.3.1:5000"

# NAT kind -> (type name, number as the document has it; 0 is left out of the document)
NAT_TYPES = {
    "direct": ("OpenInternet", 0),
    "full-cone": ("FullCone", 1),
    "restricted-cone": ("RestrictedCone", 2),
    "port-restricted-cone": ("PortRestrictedCone", 3),
    "symmetric": ("Symmetric", 4),
}

# RFC 5780 behaviours each NAT kind has: (mapping, filtering).
BEHAVIOURS = {
    "direct": ("no NAT", "endpoint independent"),
    "full-cone": ("endpoint independent", "endpoint independent"),
    "restricted-cone": ("endpoint independent", "address dependent"),
    "port-restricted-cone": ("endpoint independent", "address and port dependent"),
    "symmetric": ("address and port dependent", "address and port dependent"),
}

# Geolocation answers by the address the services see: (service that answers, country, province,
# city, isp). The zone service refuses 198.51.100.14, so the IP-data service answers for it.
GEO = {
    "198.51.100.11": ("zone", "中国", "北京", "北京", "电信"),
    "198.51.100.12": ("zone", "中国", "上海", "上海", "联通"),
    "198.51.100.13": ("zone", "中国", "广东", "广州", "移动"),
    "198.51.100.14": ("ipdata", "China", "Guangdong", "Shenzhen", "China Mobile"),
    "198.51.100.50": ("zone", "中国", "浙江", "杭州", "电信"),
    "2001:db8:ff::70": ("zone", "中国", "四川", "成都", "电信"),
}

# Interfaces of the host namespace the product must detect. Per family: local address, NAT kind
# of the path, external address the STUN servers see. "wan4": the router's WAN address;
# "public": the address the lookup services see; "upnp": a gateway answers on the LAN.
DETECTED = {
    "eth1": {
        "router": PREFIX + "-fc",
        "ipv4": ("10.1.0.2", "full-cone", "198.51.100.11"),
        "ipv6": ("2001:db8:1::2", "direct", "2001:db8:1::2"),
        "wan4": "198.51.100.11",
        "public": "198.51.100.11",
        "upnp": False,
    },
    "eth2": {
        "router": PREFIX + "-rc",
        "ipv4": ("10.2.0.2", "restricted-cone", "198.51.100.12"),
        "ipv6": None,
        "wan4": "198.51.100.12",
        "public": "198.51.100.12",
        "upnp": False,
    },
    "eth3": {
        "router": PREFIX + "-prc",
        "ipv4": ("192.168.3.2", "port-restricted-cone", "198.51.100.13"),
        "ipv6": ("fd00:3::2", "port-restricted-cone", "2001:db8:ff::13"),
        "wan4": "198.51.100.13",
        "public": "198.51.100.13",
        "upnp": True,
    },
    "eth4": {
        "router": PREFIX + "-sym",
        "ipv4": ("10.4.0.2", "symmetric", "198.51.100.14"),
        "ipv6": ("fd00:4::2", "symmetric", "2001:db8:ff::14"),
        "wan4": "198.51.100.14",
        "public": "198.51.100.14",
        "upnp": False,
    },
    "eth5": {
        "router": None,
        "ipv4": ("198.51.100.50", "direct", "198.51.100.50"),
        "ipv6": ("2001:db8:ff::50", "direct", "2001:db8:ff::50"),
        "wan4": "198.51.100.50",
        "public": "198.51.100.50",
        "upnp": False,  # public IPv4 only: no probe at all
    },
    "eth7": {
        "router": None,
        "ipv4": None,
        "ipv6": ("2001:db8:ff::70", "direct", "2001:db8:ff::70"),
        "wan4": None,
        "public": "2001:db8:ff::70",  # lookups bound to the device alone go out over IPv6
        "upnp": False,  # no IPv4 address: no probe
    },
}
# Discovered but down, so skipped.
SKIPPED = ["eth6"]
# Rejected by the interface filter (name or missing MAC).
IGNORED = ["lo", "docker0", "wg0", "tun0", "veth-eth6"]

# ---------------------------------------------------------------------------------------------
# The zoo (tests/lab/lab make_zoo): a second host namespace whose uplinks do what some real
# networks do. The product runs there with -no-upnp -no-geolocation and the three RFC 5780
# servers of each family only.
NS_ZOO = PREFIX + "-zoo"
RFC5780_SERVERS = {"ipv4": ["%s:3478" % a for a in STUN_RFC5780_V4],
                   "ipv6": ["[%s]:3478" % a for a in STUN_RFC5780_V6]}
# The classic RFC 3489 client asks Debian's stund on every IPv4 path of the lab and the zoo.
STUND = "203.0.113.101"

# A verdict as the document has it: (type name, number, confidence); None where the document
# leaves the key out.
COMBINATION = ("Inconclusive", 5, 100)  # a combination text won the vote
FAILED = ("Inconclusive", 5, None)      # no server gave a usable result
TIMEOUT = "timed out waiting for response"
# What a server leaves when each of its three methods timed out.
ALL_TIMED_OUT = ["%s: " + TIMEOUT, "RFC5780/%s: " + TIMEOUT, "RFC5389/%s: " + TIMEOUT,
                 "RFC3489/%s: " + TIMEOUT]
NO_NAT = "endpoint independent (no NAT)"

# interface -> the path: family, local address, what the router does, external address (None:
# the document has none), the external port ("kept": the host's own, "any": any unprivileged
# one, None: absent), verdict, the (mapping, filtering) pair behind a combination text, error
# lines each server leaves ("%s" is its endpoint) and the lines that come before them.
ZOO = {
    "eth1": {
        "family": "ipv4", "local": "10.21.0.2", "external": "198.51.100.21", "port": "kept",
        "lab": "address-dependent mapping: SNAT to .21 towards a server's primary address, to "
               ".22 towards its alternate, ports kept; conntrack filtering",
        "verdict": COMBINATION, "pair": ("address dependent", "address and port dependent"),
        "per_server": [], "first": [],
    },
    "eth2": {
        "family": "ipv4", "local": "192.168.22.2", "external": "198.51.100.23", "port": "any",
        "lab": "carrier-grade NAT: a port-restricted home NAT (masquerade, WAN 100.64.22.2) "
               "behind a symmetric NAT (masquerade fully-random)",
        "verdict": ("Symmetric", 4, 100), "per_server": [], "first": [],
    },
    "eth3": {
        "family": "ipv4", "local": "10.24.0.2", "external": None, "port": None,
        "lab": "masquerade, every UDP datagram dropped",
        "verdict": FAILED, "per_server": ALL_TIMED_OUT,
        "first": ["IPv4 NAT检测失败: inconclusive: no valid results"],
    },
    "eth4": {
        "family": "ipv6", "local": "2001:db8:25::2", "external": "2001:db8:25::2", "port": "kept",
        "lab": "IPv6 routed, no translation; a stateful firewall admits only replies to flows "
               "the host opened",
        "verdict": COMBINATION, "pair": (NO_NAT, "address and port dependent"),
        "per_server": [], "first": [],
    },
}

# ---------------------------------------------------------------------------------------------
# STUN servers as found in the wild (tests/peers/stun_zoo.py, Debian's stund). The product runs
# once per kind in the host namespace with -no-upnp -no-geolocation and only that kind's
# endpoints: a vote over mixed servers would hide what one kind does. Kinds whose detection
# waits out three time-outs (9 s) get two endpoints: the vote's time bound is 3 s per server
# plus 5 s, so with one endpoint (8 s) the vote would end before its only result arrived.
#   "ipv4"/"ipv6"  the endpoints; None: the kind has no server of that family, and the run is
#                  given the first RFC 5780 server instead (whose verdicts are the lab's own)
#   "verdicts"     NAT kind of the path -> (verdict, error lines per server)
#   "errors"       error lines per server on every path, before those of the verdict
#   "pairs"        NAT kind -> the (mapping, filtering) pair behind a combination text
#   "natdiscovery" False when the server sends no OTHER-ADDRESS, so the RFC 5780 witness
#                  cannot work with it
#   "why"          NAT kind (or "*") -> why the witnesses see the path differently
_SYM = ("Symmetric", 4, 100)
_TIMED_OUT_5780 = ["RFC5780/%s: " + TIMEOUT]
WILD = {
    "unreachable-other": {
        "does": "advertises an OTHER-ADDRESS where nothing answers; a CHANGE-REQUEST gets no "
                "answer",
        "ipv4": ["203.0.113.51:3478", "203.0.113.52:3478"],
        "ipv6": ["[2001:db8:100::51]:3478", "[2001:db8:100::52]:3478"],
        "verdicts": {
            "direct": (COMBINATION, []),
            "full-cone": (_SYM, _TIMED_OUT_5780),
            "restricted-cone": (_SYM, _TIMED_OUT_5780),
            "port-restricted-cone": (_SYM, _TIMED_OUT_5780),
            "symmetric": (_SYM, _TIMED_OUT_5780),
        },
        "pairs": {"direct": (NO_NAT, "address and port dependent")},
        "why": {"*": "the mapping test's Test II goes to the advertised address and times out, "
                     "so RFC 5780 fails and RFC 5389 calls every NAT Symmetric. natdiscovery "
                     "takes the unanswered test for endpoint-independent mapping; no client "
                     "sees the true filtering, since no CHANGE-REQUEST is answered."},
    },
    "primary-change": {
        "does": "answers CHANGE-REQUEST from its primary address",
        "ipv4": ["203.0.113.61:3478"], "ipv6": ["[2001:db8:100::61]:3478"],
        "verdicts": {
            "direct": (("OpenInternet", None, 100), []),
            "full-cone": (("FullCone", 1, 100), []),
            "restricted-cone": (("FullCone", 1, 100), []),
            "port-restricted-cone": (("FullCone", 1, 100), []),
            "symmetric": (COMBINATION, []),
        },
        "pairs": {"symmetric": ("address and port dependent", "endpoint independent")},
        "why": {},
    },
    "mapped-only": {
        "does": "classic RFC 3489: MAPPED-ADDRESS and CHANGED-ADDRESS only, honours "
                "CHANGE-REQUEST",
        "ipv4": ["203.0.113.71:3478"], "ipv6": ["[2001:db8:100::71]:3478"],
        "verdicts": {
            "direct": (("OpenInternet", None, 100), []),
            "full-cone": (("FullCone", 1, 100), []),
            "restricted-cone": (("RestrictedCone", 2, 100), []),
            "port-restricted-cone": (_SYM, []),
            "symmetric": (_SYM, []),
        },
        "errors": ["RFC5780/%s: no OTHER-ADDRESS in message", "RFC5389/%s: no mapped address"],
        "natdiscovery": False,
        "why": {"port-restricted-cone":
                "only the RFC 3489 test runs, and it has no mapping test: with neither "
                "CHANGE-REQUEST answered it writes \"address and port dependent\" for both. "
                "The classic client also asks the changed address (its Test I) and finds the "
                "mapping independent."},
    },
    "flaky": {
        "does": "complete RFC 5780 server that drops every second request of each client "
                "transport address",
        "ipv4": ["203.0.113.91:3478", "203.0.113.93:3478"],
        "ipv6": ["[2001:db8:100::91]:3478", "[2001:db8:100::93]:3478"],
        "verdicts": {
            "direct": (("OpenInternet", None, 100), []),
            "full-cone": (("FullCone", 1, 100), []),
            "restricted-cone": (("RestrictedCone", 2, 100), []),
            "port-restricted-cone": (("PortRestrictedCone", 3, 100), []),
            "symmetric": (_SYM, []),
        },
        "why": {"*": "kestrelix sends an unanswered request again within its wait (RFC 5389 "
                     "section 7.2.1): each dropped request costs it half a second, and the "
                     "verdict is the path's own. The witnesses repeat unanswered requests too; "
                     "the drops cost them time and at most part of the filtering test."},
    },
    "stund": {
        "does": "Debian's stun-server 0.97 (RFC 3489; XOR-MAPPED-ADDRESS under 0x8020, no "
                "OTHER-ADDRESS)",
        "ipv4": ["203.0.113.101:3478"], "ipv6": None,
        "verdicts": {
            "direct": (("OpenInternet", None, 100), []),
            "full-cone": (_SYM, []),
            "restricted-cone": (_SYM, []),
            "port-restricted-cone": (_SYM, []),
            "symmetric": (_SYM, []),
        },
        "errors": ["RFC5780/%s: no OTHER-ADDRESS in message"],
        "natdiscovery": False,
        "why": {"*": "its replies carry XOR-MAPPED-ADDRESS (type 0x8020, read as 0x0020) but no "
                     "OTHER-ADDRESS, so the RFC 5389 method decides, and it calls every "
                     "translated address Symmetric; the classic client uses CHANGED-ADDRESS "
                     "and CHANGE-REQUEST, which stund honours."},
    },
}
