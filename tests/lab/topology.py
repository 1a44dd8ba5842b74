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
