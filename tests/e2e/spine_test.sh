#!/usr/bin/env bash
# The run spine end to end: the built binary in network namespaces with crafted
# interfaces - discovery and filtering, the document, exit statuses, flags, signals.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
ns=kxspine-$$
ns_empty=kxspine-e-$$
ns_peer=kxspine-p-$$
out=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  ip netns del "$ns_empty" 2>/dev/null || true
  ip netns del "$ns_peer" 2>/dev/null || true
  rm -rf "$out"
}
trap cleanup EXIT

in_ns() { ip netns exec "$ns" "$@"; }

ip netns add "$ns"
ip netns add "$ns_peer"
in_ns ip link set lo up
# eth0: two IPv4 addresses in order, and a link-local IPv6 one the kernel adds.
ip -n "$ns" link add eth0 type veth peer name peer0 netns "$ns_peer"
ip -n "$ns" addr add 10.0.0.5/24 dev eth0
ip -n "$ns" addr add 192.168.1.5/24 dev eth0
ip -n "$ns" link set eth0 up
# eth1: accepted but down -> discovered, then skipped.
ip -n "$ns" link add eth1 type veth peer name peer1 netns "$ns_peer"
ip -n "$ns" addr add 10.1.0.5/24 dev eth1
# eth2: IPv6 only.
ip -n "$ns" link add eth2 type veth peer name peer2 netns "$ns_peer"
ip -n "$ns" addr add 2001:db8:0:0:0:0:0:5/64 dev eth2 nodad
ip -n "$ns" link set eth2 up
# eth3: only loopback and link-local addresses -> not discovered at all.
ip -n "$ns" link add eth3 type veth peer name peer3 netns "$ns_peer"
ip -n "$ns" addr add 127.0.0.9/8 dev eth3
ip -n "$ns" addr add fe80::9/64 dev eth3 nodad
ip -n "$ns" link set eth3 up
# Rejected by the filter: docker0 (virtual prefix) and wg0 (no hardware address).
ip -n "$ns" link add docker0 type veth peer name peer4 netns "$ns_peer"
ip -n "$ns" addr add 172.17.0.1/16 dev docker0
ip -n "$ns" link set docker0 up
ip -n "$ns" tuntap add dev wg0 mode tun
ip -n "$ns" addr add 10.8.0.1/24 dev wg0
ip -n "$ns" link set wg0 up
# ppp0: a PPPoE-like link without hardware address is accepted.
ip -n "$ns" tuntap add dev ppp0 mode tun
ip -n "$ns" addr add 100.64.0.7/32 dev ppp0
ip -n "$ns" link set ppp0 up
# A name with a quote and one with an invalid UTF-8 byte (both pass by prefix).
ip -n "$ns" link add 'eth"q' type veth peer name peer5 netns "$ns_peer"
ip -n "$ns" addr add 10.5.0.5/24 dev 'eth"q'
ip -n "$ns" link set 'eth"q' up
ip -n "$ns" link add $'eth\xff' type veth peer name peer6 netns "$ns_peer"
ip -n "$ns" addr add 10.6.0.5/24 dev $'eth\xff'
ip -n "$ns" link set $'eth\xff' up
ip -n "$ns" link add $'eth\x01' type veth peer name peer8 netns "$ns_peer"
ip -n "$ns" addr add 10.7.0.5/24 dev $'eth\x01'
ip -n "$ns" link set $'eth\x01' up

idx() { ip -n "$ns" -o link show dev "$1" | cut -d: -f1; }

# 1. A run with every step disabled: the whole document.
set +e
in_ns "$bin" -no-nat-check -no-upnp -no-geolocation -log-level info >"$out/doc" 2>"$out/log"
status=$?
set -e
python3 "$here/check_doc.py" spine "$out/doc" "$status" \
  "$(idx eth0)" "$(idx eth2)" "$(idx ppp0)" "$(idx 'eth"q')" "$(idx $'eth\xff')" "$(idx $'eth\x01')"
grep -q 'level=INFO msg=自动发现网络接口完成 count=7' "$out/log"
grep -q 'level=INFO msg=跳过非up状态的接口 接口名称=eth1' "$out/log"
grep -q 'level=INFO msg=开始探测接口 接口名称="eth\\"q"' "$out/log"
grep -q 'level=INFO msg=开始探测接口 接口名称="eth\\xff"' "$out/log"
grep -q 'level=INFO msg=开始探测接口 接口名称="eth\\x01"' "$out/log"
[[ $(grep -c 'msg=接口探测完成' "$out/log") == 6 ]]

# 2. Text forms.
in_ns "$bin" -no-nat-check -no-upnp -no-geolocation -output-format compact >"$out/compact"
grep -Eq '^success\|成功探测 6 个网络接口，跳过 1 个非活跃接口\|[0-9T:-]+(Z|[+-][0-9]{2}:[0-9]{2})$' \
  "$out/compact"
[[ $(tail -c1 "$out/compact" | od -An -c | tr -d ' ') != '\n' ]]
in_ns "$bin" -no-nat-check -no-upnp -no-geolocation -output-format=yaml >"$out/yaml"
[[ $(wc -l <"$out/yaml") == 3 ]] && head -1 "$out/yaml" | grep -qx 'status: success'
in_ns "$bin" -no-nat-check -no-upnp -no-geolocation -output-format JSON >"$out/other"
head -1 "$out/other" | grep -qx 'Status: success'

# 3. Nothing passes the filter: status "error", exit 1, the message.
ip netns add "$ns_empty"
ip -n "$ns_empty" link set lo up
ip -n "$ns_empty" link add docker0 type veth peer name peer7 netns "$ns_peer"
ip -n "$ns_empty" addr add 172.17.0.1/16 dev docker0
set +e
ip netns exec "$ns_empty" "$bin" -log-level debug >"$out/err_doc" 2>"$out/err_log"
status=$?
set -e
python3 "$here/check_doc.py" nothing "$out/err_doc" "$status"

# 4. -version with other flags prints only the banner; flag errors exit 2.
in_ns "$bin" -log-level debug -version -timeout 5 >"$out/ver" 2>"$out/ver_err"
printf 'kestrelix v1.0.9\n网络检测插件 - 整合NAT检测、UPnP发现和IP地理位置查询\n' | cmp - "$out/ver"
[[ ! -s $out/ver_err ]]
set +e
in_ns "$bin" -bogus >/dev/null 2>"$out/bogus"; s1=$?
in_ns "$bin" -timeout abc >/dev/null 2>"$out/badint"; s2=$?
in_ns "$bin" -h >"$out/h_out" 2>"$out/h_err"; s3=$?
set -e
[[ $s1 == 2 && $s2 == 2 && $s3 == 0 ]]
head -1 "$out/bogus" | grep -qx 'flag provided but not defined: -bogus'
head -1 "$out/badint" | grep -qx 'invalid value "abc" for flag -timeout: parse error'
head -1 "$out/h_err" | grep -qx "Usage of $bin:"
[[ ! -s $out/h_out ]]

# 5. SIGUSR1 during a run: the status document directly before the final one, and the
#    run goes on. The NAT step waits on a STUN server that never answers (10.0.0.99).
ip netns exec "$ns" env KESTRELIX_STUN_SERVERS_IPV4=10.0.0.99:3478 KESTRELIX_STUN_SERVERS_IPV6=[2001:db8::99]:3478 \
  "$bin" -no-upnp -no-geolocation -output-format yaml -log-level info \
  >"$out/sig_doc" 2>"$out/sig_log" &
pid=$!
pids+=("$pid")
sleep 1
kill -USR1 "$pid"
# Two stop requests (SIGINT is ignored in background jobs of a script: the plugin still
# takes it): each is logged, the run still completes and the exit status is 0.
sleep 0.3
kill -INT "$pid"
sleep 0.3
kill -TERM "$pid"
set +e
wait "$pid"
status=$?
set -e
python3 "$here/check_doc.py" usr1 "$out/sig_doc" "$status"
# Every JSON document captured above against the published schema.
python3 "$here/../schema_check.py" "$out/doc" "$out/err_doc" "$out/sig_doc"
grep -q 'level=INFO msg=收到状态查询信号' "$out/sig_log"
[[ $(grep -c 'level=INFO msg=收到停止信号，正在优雅关闭...' "$out/sig_log") == 2 ]]

echo "spine: all checks passed"
