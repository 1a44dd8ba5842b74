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
# The classic RFC 3489 client's server (Debian's stund) for every IPv4 path.
STUND = "203.0.113.101"

# A verdict as the document has it: (type name, number, confidence); None where the document
# leaves the key out.
COMBINATION = ("Inconclusive", 5, 100)  # a combination text won the vote
FAILED = ("Inconclusive", 5, None)      # no server gave a usable result
TIMEOUT = "timed out waiting for response"
# What every server leaves when each of its three methods timed out (one group per server).
ALL_TIMED_OUT = ["%s: " + TIMEOUT, "RFC5780/%s: " + TIMEOUT, "RFC5389/%s: " + TIMEOUT,
                 "RFC3489/%s: " + TIMEOUT]

# interface -> the path: family, local address, what the router does, external address (None:
# the document has none), whether the port is the host's own, verdict, error lines per server
# (each "%s" is the server's endpoint), error lines that come first, and why a witness names
# this path differently (None: the witnesses must agree).
ZOO = {
    "eth1": {
        "family": "ipv4", "local": "10.21.0.2", "external": "198.51.100.21", "port": "kept",
        "lab": "address-dependent mapping: SNAT to .21 towards servers' primary addresses, to "
               ".22 towards their alternates, ports kept; conntrack filtering",
        "verdict": COMBINATION, "per_server": [], "first": [],
        "why": "RFC 5780 finds mapping \"address dependent\" with filtering \"address and port "
               "dependent\"; that pair has no named type, so the vote is won by the "
               "combination text, which the document reports as Inconclusive (5) with "
               "confidence 100. The witness names the pair itself.",
    },
    "eth2": {
        "family": "ipv4", "local": "192.168.22.2", "external": "198.51.100.23", "port": "any",
        "lab": "carrier-grade NAT: port-restricted home NAT (WAN 100.64.22.2) behind a "
               "symmetric NAT (masquerade fully-random)",
        "verdict": ("Symmetric", 4, 100), "per_server": [], "first": [], "why": None,
    },
    "eth3": {
        "family": "ipv4", "local": "10.24.0.2", "external": None, "port": None,
        "lab": "masquerade, every UDP datagram dropped",
        "verdict": FAILED, "per_server": ALL_TIMED_OUT,
        "first": ["IPv4 NAT检测失败: inconclusive: no valid results"], "why": None,
    },
    "eth4": {
        "family": "ipv6", "local": "2001:db8:25::2", "external": "2001:db8:25::2", "port": "kept",
        "lab": "IPv6 routed, no translation; stateful firewall admits only replies to flows "
               "the host opened",
        "verdict": COMBINATION, "per_server": [], "first": [],
        "why": "no translation but address-and-port-dependent filtering: mapping \"endpoint "
               "independent (no NAT)\" with filtering \"address and port dependent\" is a "
               "combination text, reported as Inconclusive (5) with confidence 100; the "
               "witnesses say no NAT (natdiscovery with that filtering, the classic client "
               "\"Firewall\").",
    },
}

# ---------------------------------------------------------------------------------------------
# STUN servers as found in the wild (tests/peers/stun_zoo.py, Debian's stund). The product runs
# once per kind in the host namespace with -no-upnp -no-geolocation and only that kind's
# endpoints; a vote over mixed servers would hide what one kind does. Kinds whose detection
# waits out three time-outs (9 s) get two endpoints: the vote's time bound is 3 s per server
# plus 5 s, so one endpoint alone (8 s) would end the vote before its only result arrived.
# "verdicts": NAT kind of the path -> (verdict, error lines per server). "ipv6": endpoints, or
# None when the kind has no IPv6 server; the run is then given the first RFC 5780 server for
# IPv6, whose verdicts are those of the lab's paths.
_SYM = ("Symmetric", 4, 100)
WILD = {
    "unreachable-other": {
        "does": "advertises an OTHER-ADDRESS where nothing answers; no answer to CHANGE-REQUEST",
        "ipv4": ["203.0.113.51:3478", "203.0.113.52:3478"],
        "ipv6": ["[2001:db8:100::51]:3478", "[2001:db8:100::52]:3478"],
        "verdicts": {
            "direct": (COMBINATION, []),
            "full-cone": (_SYM, ["RFC5780/%s: " + TIMEOUT]),
            "restricted-cone": (_SYM, ["RFC5780/%s: " + TIMEOUT]),
            "port-restricted-cone": (_SYM, ["RFC5780/%s: " + TIMEOUT]),
            "symmetric": (_SYM, ["RFC5780/%s: " + TIMEOUT]),
        },
        "why": "behind a NAT the mapping test's Test II (to the advertised address) times "
               "out, so RFC 5780 fails and RFC 5389 reports every NAT as Symmetric; on a "
               "direct path Test I shows no NAT but both CHANGE-REQUESTs go unanswered, and "
               "\"endpoint independent (no NAT)\" with \"address and port dependent\" is a "
               "combination text (Inconclusive 5, confidence 100).",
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
        "why": "every filtering test is answered from the address the client contacted, so "
               "filtering is \"endpoint independent\" behind any NAT: cones become FullCone and "
               "the symmetric NAT's \"address and port dependent\" mapping with that filtering "
               "is a combination text (Inconclusive 5, confidence 100).",
    },
    "mapped-only": {
        "does": "classic RFC 3489: MAPPED-ADDRESS and CHANGED-ADDRESS only, honours CHANGE-REQUEST",
        "ipv4": ["203.0.113.71:3478"], "ipv6": ["[2001:db8:100::71]:3478"],
        "verdicts": {
            "direct": (("OpenInternet", None, 100), []),
            "full-cone": (("FullCone", 1, 100), []),
            "restricted-cone": (("RestrictedCone", 2, 100), []),
            "port-restricted-cone": (_SYM, []),
            "symmetric": (_SYM, []),
        },
        "errors": ["RFC5780/%s: no OTHER-ADDRESS in message", "RFC5389/%s: no mapped address"],
        "why": "only the RFC 3489 test can run, and it has no mapping test: when neither "
               "CHANGE-REQUEST is answered it writes \"address and port dependent\" for both, "
               "so a port-restricted cone is reported as Symmetric.",
    },
    "flaky": {
        "does": "complete RFC 5780 server that drops every second request of each client "
                "transport address",
        "ipv4": ["203.0.113.91:3478", "203.0.113.93:3478"],
        "ipv6": ["[2001:db8:100::91]:3478", "[2001:db8:100::93]:3478"],
        "verdicts": {
            "direct": (COMBINATION, []),
            "full-cone": (_SYM, ["RFC5780/%s: " + TIMEOUT]),
            "restricted-cone": (_SYM, ["RFC5780/%s: " + TIMEOUT]),
            "port-restricted-cone": (_SYM, ["RFC5780/%s: " + TIMEOUT]),
            "symmetric": (_SYM, []),
        },
        "why": "a request is sent once and never repeated: behind a NAT that keeps the mapping "
               "the mapping test's second request is the dropped one, RFC 5780 fails and RFC "
               "5389 reports Symmetric; on a direct path the first CHANGE-REQUEST is dropped "
               "and the second answered, giving \"endpoint independent (no NAT)\" with "
               "\"address dependent\", a combination text (Inconclusive 5, confidence 100). "
               "Witnesses that repeat requests are not misled.",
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
        "why": "its replies carry XOR-MAPPED-ADDRESS (type 0x8020, read as 0x0020) but no "
               "OTHER-ADDRESS, so the RFC 5389 method decides, and it calls every translated "
               "address Symmetric.",
    },
}
