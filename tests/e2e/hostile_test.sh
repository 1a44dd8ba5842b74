#!/usr/bin/env bash
# Every hostile peer at once: the run still ends in bounded time and memory, with one document.
#
# The built binary runs as root in a namespace whose LAN holds a gateway that floods SSDP
# answers for the whole collection (repeated and distinct LOCATIONs, malformed ones, URLs that
# accept and never answer, LOCATIONs on 127.0.0.1, on another subnet, on another link of the
# host, on 169.254.169.254 and behind a name), whose one readable description lists thousands
# of connection services that hang; a nameserver that never answers while the STUN servers
# and both lookup hosts are given as names; a lookup service that accepts and never answers;
# a LAN sender forging STUN replies (zero, wrong and flipped transaction IDs, undecodable
# datagrams) ahead of two real coturn servers, and a listed server that only lies.
#
# Checks: the run ends within RUN_LIMIT_S, peak RSS within RSS_LIMIT_KIB, exactly one JSON
# document, exit status 0, the NAT verdicts are those of the real servers, and nothing reached
# a tripwire (127.0.0.1, another subnet or link, 169.254.169.254). Prints
# "hostile: seconds=S rss_kib=K" either way.
#
# Usage: tests/e2e/hostile_test.sh path/to/kestrelix   (root; coturn, nftables, python3, time)
set -euo pipefail
bin=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
peers=$here/../peers

RUN_LIMIT_S=130     # what the run must stay within
KILL_AFTER_S=200    # when this test gives up on a run and ends it
RSS_LIMIT_KIB=65536 # 64 MiB
FLOOD_RATE=${HOSTILE_FLOOD_RATE:-8000} # SSDP answers per second during the 30 s collection

tag=kxh$$
ns_host=$tag-host   # where kestrelix runs
ns_gw=$tag-gw       # the hostile LAN gateway (NAT router, SSDP, HTTP, STUN forger)
ns_inet=$tag-inet   # "the internet": STUN servers, lookup service, nameserver
ns_other=$tag-other # another LAN of the host, with a tripwire on it
out=$(mktemp -d /tmp/$tag.XXXX)
pids=()
tpid="" kpid=""

cleanup() {
  set +e
  [[ -n $kpid ]] && kill -9 "$kpid" 2>/dev/null
  [[ -n $tpid ]] && kill -9 "$tpid" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.2
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  for ns in "$ns_host" "$ns_gw" "$ns_inet" "$ns_other"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "/etc/netns/$ns_host"
  if [[ -n ${HOSTILE_KEEP:-} ]]; then echo "hostile: files kept in $out"; else rm -rf "$out"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for t in turnserver nft python3 openssl /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "hostile: missing $t (scripts/install-deps)"; exit 1; }
done

# start NS NAME CMD...: a peer in NS, stopped by its PID at the end.
start() {
  local ns=$1 name=$2
  shift 2
  ip netns exec "$ns" "$@" </dev/null >"$out/$name.out" 2>&1 &
  pids+=("$!")
}

# wait_file FILE: until a peer wrote it (10 s at most).
wait_file() {
  for _ in $(seq 100); do [[ -s $1 ]] && return 0; sleep 0.1; done
  echo "hostile: $1 never appeared"; cat "$out"/*.out; exit 1
}

# veth NS_A DEV_A NS_B DEV_B MAC_A: a link; DEV_A gets a universally administered MAC so the
# interface filter takes it for a physical adapter.
veth() {
  ip -n "$1" link add "$2" type veth peer name "$4" netns "$3"
  [[ -n ${5:-} ]] && ip -n "$1" link set "$2" address "$5"
  ip -n "$1" link set "$2" up
  ip -n "$3" link set "$4" up
}

for ns in "$ns_host" "$ns_gw" "$ns_inet" "$ns_other"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
done
ip netns exec "$ns_host" sysctl -qw net.ipv6.conf.all.accept_ra=0 net.ipv6.conf.default.accept_ra=0
ip netns exec "$ns_gw" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1

# The host: eth0 on the hostile LAN (IPv4 behind NAT, routed IPv6), eth1 on another LAN.
veth "$ns_host" eth0 "$ns_gw" lan 00:16:3e:5a:00:01
veth "$ns_host" eth1 "$ns_other" lan2 00:16:3e:5a:00:02
ip -n "$ns_host" addr add 10.10.0.2/24 dev eth0
ip -n "$ns_host" addr add 2001:db8:20::2/64 dev eth0 nodad
ip -n "$ns_host" addr add 192.168.50.2/24 dev eth1
ip -n "$ns_host" route add default via 10.10.0.1
ip -n "$ns_host" -6 route add default via 2001:db8:20::1
ip -n "$ns_other" addr add 192.168.50.1/24 dev lan2

# The gateway: NAT (port-restricted cone, as Linux masquerade is) towards the internet.
veth "$ns_gw" wan "$ns_inet" up0
ip -n "$ns_gw" addr add 10.10.0.1/24 dev lan
ip -n "$ns_gw" addr add 2001:db8:20::1/64 dev lan nodad
ip -n "$ns_gw" addr add 198.51.100.20/24 dev wan
ip -n "$ns_gw" addr add 2001:db8:ff::20/64 dev wan nodad
ip -n "$ns_gw" route add default via 198.51.100.1
ip -n "$ns_gw" -6 route add default via 2001:db8:ff::1
# Tripwires behind the gateway: another subnet and the cloud metadata address.
ip -n "$ns_gw" addr add 10.77.0.1/32 dev lo
ip -n "$ns_gw" addr add 169.254.169.254/32 dev lo
ip netns exec "$ns_gw" nft -f - <<'EOF'
table ip kxhnat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" masquerade
  }
}
EOF

# The internet.
ip -n "$ns_inet" addr add 198.51.100.1/24 dev up0
ip -n "$ns_inet" addr add 2001:db8:ff::1/64 dev up0 nodad
ip -n "$ns_inet" -6 route add 2001:db8:20::/64 via 2001:db8:ff::20
for a in 203.0.113.1 203.0.113.2 203.0.113.11 203.0.113.12 203.0.113.53 203.0.113.66 \
  203.0.113.81; do
  ip -n "$ns_inet" addr add "$a/32" dev lo
done
ip -n "$ns_inet" addr add 2001:db8:100::1/128 dev lo nodad
ip -n "$ns_inet" addr add 2001:db8:100::2/128 dev lo nodad
ip -n "$ns_inet" route add blackhole 203.0.113.41/32 # a listed server that never answers

# Names: two resolve from the hosts file, every other name goes to a nameserver that never
# answers (ip netns exec bind-mounts these files over /etc/hosts and /etc/resolv.conf).
mkdir -p "/etc/netns/$ns_host"
printf '127.0.0.1 localhost\n203.0.113.11 stun-good.hostile.test\n203.0.113.81 ipdata.hostile.test\n' \
  >"/etc/netns/$ns_host/hosts"
printf 'nameserver 203.0.113.53\n' >"/etc/netns/$ns_host/resolv.conf"

# Certificates for the lookup service that hangs after the handshake.
mkdir "$out/pki"
(
  cd "$out/pki"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=hostile test CA" -keyout ca.key -out ca.pem \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=ipdata" \
    -keyout server.key -out server.csr 2>/dev/null
  printf 'subjectAltName=DNS:ipdata.hostile.test,DNS:zone.hostile.test\nextendedKeyUsage=serverAuth\n' >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem 2>/dev/null
)
echo '{"routes": {}, "default": {"delay": 3600}}' >"$out/geo-script.json"

# Peers.
turn=(turnserver -n --no-cli --no-tls --no-dtls --no-auth --stun-only --no-tcp
  --listening-port 3478 --no-stdout-log --simple-log)
start "$ns_inet" stun1 "${turn[@]}" -L 203.0.113.1 -L 203.0.113.2 -L 2001:db8:100::1 \
  -L 2001:db8:100::2 --log-file "$out/stun1.turn.log" --pidfile "$out/stun1.turnpid"
start "$ns_inet" stun2 "${turn[@]}" -L 203.0.113.11 -L 203.0.113.12 \
  --log-file "$out/stun2.turn.log" --pidfile "$out/stun2.turnpid"
start "$ns_inet" liar python3 "$peers/stun_spray.py" serve 203.0.113.66 3478 "$out/liar.log"
start "$ns_gw" forger python3 "$peers/stun_spray.py" sniff lan 10.10.0.2 "$out/forger.log"
start "$ns_inet" dns python3 "$peers/sink.py" "$out/dns.log" "$out/dns.ready" \
  udp:203.0.113.53:53 tcp:203.0.113.53:53
start "$ns_inet" ipdata python3 "$peers/geo_server.py" --bind 203.0.113.81 --port 443 \
  --cert "$out/pki/server.pem" --key "$out/pki/server.key" --script "$out/geo-script.json" \
  --log "$out/ipdata.log"
# Tripwires: whatever reaches these is a request the run must not have made.
start "$ns_host" trip-host python3 "$peers/sink.py" "$out/trip.log" "$out/trip-host.ready" \
  tcp:127.0.0.1:18080 udp:127.0.0.1:3478
start "$ns_gw" trip-gw python3 "$peers/sink.py" "$out/trip.log" "$out/trip-gw.ready" \
  tcp:10.77.0.1:18080 tcp:169.254.169.254:80
start "$ns_other" trip-other python3 "$peers/sink.py" "$out/trip.log" "$out/trip-other.ready" \
  tcp:192.168.50.1:18080
cat >"$out/gw.json" <<EOF
{"bind": "10.10.0.1", "http_port": 5000, "hang_port": 5001,
 "first": ["http://127.0.0.1:18080/desc.xml", "http://10.77.0.1:18080/desc.xml",
           "http://192.168.50.1:18080/desc.xml", "http://169.254.169.254/latest/meta-data/",
           "http://gw.hostile.test:5000/desc.xml", "http://10.10.0.1:5001/hang-a",
           "http://10.10.0.1:5001/hang-b"],
 "flood_s": 31, "flood_rate": $FLOOD_RATE, "services": 3000, "burst": 2000,
 "ready": "$out/gw.ready", "log": "$out/gw.log"}
EOF
start "$ns_gw" gateway python3 "$peers/hostile_gateway.py" "$out/gw.json"
for f in dns trip-host trip-gw trip-other gw; do wait_file "$out/$f.ready"; done
for _ in $(seq 100); do
  n=$(ip netns exec "$ns_inet" ss -Hlnu 'sport = :3478' | wc -l)
  t=$(ip netns exec "$ns_inet" ss -Hlnt 'sport = :443' | wc -l)
  ((n >= 7 && t >= 1)) && break
  sleep 0.1
done
((n >= 7 && t >= 1)) || { echo "hostile: STUN servers or lookup service did not start"; exit 1; }

# The tripwires are reachable from the host (so an empty log means nothing came), then cleared.
for a in 127.0.0.1 10.77.0.1 192.168.50.1; do
  ip netns exec "$ns_host" timeout 3 bash -c "exec 3<>/dev/tcp/$a/18080" ||
    { echo "hostile: tripwire $a unreachable"; exit 1; }
done
ip netns exec "$ns_host" timeout 3 bash -c 'exec 3<>/dev/tcp/169.254.169.254/80' ||
  { echo "hostile: tripwire 169.254.169.254 unreachable"; exit 1; }
for _ in $(seq 50); do (($(wc -l <"$out/trip.log") >= 4)) && break; sleep 0.1; done
: >"$out/trip.log"

# The run.
env_run=(
  "KESTRELIX_STUN_SERVERS_IPV4=203.0.113.1:3478,stun-good.hostile.test:3478,203.0.113.66:3478,stun-dark.hostile.test:3478,203.0.113.41:3478"
  "KESTRELIX_STUN_SERVERS_IPV6=[2001:db8:100::1]:3478,stun6-dark.hostile.test:3478"
  KESTRELIX_ZONE_HOST=zone.hostile.test
  KESTRELIX_IPDATA_HOST=ipdata.hostile.test
  KESTRELIX_IPDATA_TOKEN=0123456789abcdef0123456789abcdef
  SSL_CERT_FILE="$out/pki/ca.pem"
)
t0=$(date +%s%N)
ip netns exec "$ns_host" env "${env_run[@]}" /usr/bin/time -v -o "$out/time" \
  "$bin" -log-level info >"$out/doc" 2>"$out/log" &
tpid=$!
hwm=0 killed=0
# Bounded by KILL_AFTER_S: polls VmHWM (the peak RSS) of the binary while it runs.
while kill -0 "$tpid" 2>/dev/null; do
  [[ -z $kpid ]] && kpid=$(awk '{print $1}' "/proc/$tpid/task/$tpid/children" 2>/dev/null || true)
  if [[ -n $kpid ]]; then
    v=$(awk '/^VmHWM:/ {print $2}' "/proc/$kpid/status" 2>/dev/null || true)
    [[ -n $v ]] && ((v > hwm)) && hwm=$v
  fi
  if (($(date +%s%N) - t0 > KILL_AFTER_S * 1000000000)); then
    echo "hostile: still running after ${KILL_AFTER_S} s; ending PID $kpid"
    [[ -n $kpid ]] && kill -9 "$kpid" 2>/dev/null
    killed=1
    break
  fi
  sleep 0.2
done
set +e
wait "$tpid"
status=$?
set -e
t1=$(date +%s%N)
tpid="" kpid=""
seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", (b - a) / 1e9}')
rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$out/time" 2>/dev/null || true)
[[ -n $rss ]] && ((hwm > rss)) && rss=$hwm
[[ -z $rss ]] && rss=$hwm
# The exit status of the binary as /usr/bin/time saw it.
bin_status=$(awk '/Exit status:/ {print $NF}' "$out/time" 2>/dev/null || true)
[[ -n $bin_status ]] || bin_status=$status
sig=$(awk '/Command terminated by signal/ {print $NF}' "$out/time" 2>/dev/null || true)
[[ -n $sig ]] && bin_status="signal $sig"
echo "hostile: seconds=$seconds rss_kib=$rss"

# Stop the peers so their logs are complete.
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
sleep 0.5

python3 - "$out" "$seconds" "$rss" "$bin_status" "$killed" "$RUN_LIMIT_S" "$RSS_LIMIT_KIB" \
  "$here/../schema_check.py" <<'EOF'
import ipaddress, json, subprocess, sys
out, seconds, rss, status, killed, limit_s, limit_kib, schema_check = sys.argv[1:]
failed = []

def check(name, ok, detail=""):
    print("%s %s%s" % ("PASS" if ok else "FAIL", name, (": " + detail) if detail and not ok else ""))
    if not ok:
        failed.append(name)

def lines(name):
    try:
        with open("%s/%s" % (out, name), encoding="utf-8", errors="replace") as f:
            return [json.loads(l) for l in f if l.strip()]
    except OSError:
        return []

check("run ended by itself", killed == "0")
check("run within %s s" % limit_s, float(seconds) <= float(limit_s), seconds + " s")
check("peak RSS within %s KiB" % limit_kib, int(rss or 0) <= int(limit_kib), rss + " KiB")
check("exit status 0", status == "0", "status " + status)
raw = open(out + "/doc", "rb").read()
docs = []
try:
    text, dec, i = raw.decode("utf-8"), json.JSONDecoder(), 0
    while i < len(text):
        while i < len(text) and text[i].isspace():
            i += 1
        if i < len(text):
            d, i = dec.raw_decode(text, i)
            docs.append(d)
except ValueError as e:
    docs.append(None)
    print("stdout does not parse:", e, repr(raw[:200]))
check("exactly one JSON document on stdout", len(docs) == 1 and isinstance(docs[0], dict),
      "%d documents, %d bytes" % (len(docs), len(raw)))
doc = docs[0] if len(docs) == 1 and isinstance(docs[0], dict) else {}
recs = {r.get("name"): r for r in doc.get("interfaces", [])}
schema = subprocess.run([sys.executable, schema_check, out + "/doc"], stdout=subprocess.PIPE,
                        stderr=subprocess.STDOUT, text=True, timeout=60)
check("the document validates against the schema", schema.returncode == 0, schema.stdout.strip())
eth0 = recs.get("eth0", {})
check("status success with both interfaces", doc.get("status") == "success"
      and set(recs) == {"eth0", "eth1"}, json.dumps(doc, ensure_ascii=False)[:400])
# The real servers see the gateway's WAN address behind a port-preserving masquerade, and the
# routed IPv6 address as it is; the forged replies claim 203.0.113.66:4444.
check("IPv4 verdict from the real servers",
      eth0.get("ipv4_nat_type") == "PortRestrictedCone"
      and eth0.get("ipv4_external_ip") == "198.51.100.20",
      "%s %s:%s" % (eth0.get("ipv4_nat_type"), eth0.get("ipv4_external_ip"),
                    eth0.get("ipv4_external_port")))
check("IPv6 verdict from the real server",
      eth0.get("ipv6_nat_type") == "OpenInternet"
      and eth0.get("ipv6_external_ip") == "2001:db8:20::2",
      "%s %s" % (eth0.get("ipv6_nat_type"), eth0.get("ipv6_external_ip")))
if not eth0:
    print("SKIP the UPnP checks: no record of eth0")
else:
    check("the on-link gateway found",
          eth0.get("upnp_enabled") is True and eth0.get("upnp_gateway") == "10.10.0.1:5000",
          "%s %s" % (eth0.get("upnp_enabled"), eth0.get("upnp_gateway")))
    check("friendlyName cut to 256 bytes", len(eth0.get("upnp_device", "").encode()) <= 256,
          "%d bytes" % len(eth0.get("upnp_device", "").encode()))
    pub = eth0.get("upnp_public_ip")
    ok_pub = pub is None
    if pub is not None:
        try:
            ok_pub = ipaddress.ip_address(pub).version == 4
        except ValueError:
            pass
    check("upnp_public_ip absent or an IPv4 address", ok_pub, repr((pub or "")[:80]))
trips = lines("trip.log")
check("nothing reached 127.0.0.1, another subnet or link, or 169.254.169.254", not trips,
      "%d hits: %s" % (len(trips), trips[:5]))

def qname(head):
    """The question name of a DNS query datagram (RFC 1035 4.1.2), or "?"."""
    data, i, labels = bytes.fromhex(head), 12, []
    while i < len(data) and data[i] and len(labels) < 64:  # bounded by the datagram
        labels.append(data[i + 1:i + 1 + data[i]].decode("latin-1"))
        i += 1 + data[i]
    return ".".join(labels) or "?"

dns = lines("dns.log")
names = {}
for e in dns:
    n = qname(e.get("head", ""))
    names[n] = names.get(n, 0) + 1
check("the name in a LOCATION was never resolved", "gw.hostile.test" not in names, str(names))
gw = lines("gw.log")
http = [e for e in gw if e["kind"] == "http"]
hang = [e for e in gw if e["kind"] == "hang"]
flood = [e for e in gw if e["kind"] == "flood"]
# The bound search fetches at most 16 distinct LOCATIONs; each host-wide search (two service
# types) counts at most 8 answers and calls at most 8 clients.
FETCH_BOUND = 16 + 2 * (8 + 8)
check("gateway requests within the bounds (%d)" % FETCH_BOUND, len(http) + len(hang) <= FETCH_BOUND,
      "%d requests" % (len(http) + len(hang)))
forger = lines("forger.log")
liar = lines("liar.log")
totals = [e for e in forger if e["kind"] == "totals"]
print("hostile: figures: ssdp answers sent %s; gateway HTTP requests %d (description %d), "
      "hanging connections %d; nameserver queries %d %s; STUN requests seen on the LAN %d, "
      "forged replies %s; requests to the lying server %d"
      % (sum(e["sent"] for e in flood), len(http),
         sum(1 for e in http if e["path"] == "/desc.xml"), len(hang), len(dns), names,
         sum(1 for e in forger if e["kind"] == "request"),
         totals[0]["forged"] if totals else "?", len(liar)))
if failed:
    print("hostile: %d checks failed" % len(failed))
    sys.exit(1)
print("hostile: all checks passed")
EOF
