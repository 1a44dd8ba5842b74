# shellcheck shell=bash
# Packet loss at the lab's STUN servers (sourced by tests/e2e/loss_test.sh and
# bench/loss_run.sh; not a test of its own).
#
# The servers live on the "internet" namespace's loopback; every datagram to one (RFC 5780
# servers, the plain one, the silent address) comes in over the bridge br0, every answer
# leaves through the output hook. One nftables table there drops each way at random with
# the same percentage, and counts: datagrams that reached the internet towards a STUN port
# (before the drop: what the clients sent), from the zoo's routers apart from the rest; the
# answers to the host namespace's paths; the datagrams the drop took. Loss made this way
# hits requests, retransmissions and answers alike, each datagram on its own (numgen
# random; the kernel has no netem).
#
#   loss_set NS PERCENT   (re)installs the table, counters at zero
#   loss_counters NS      prints "host_sent zoo_sent answers dropped" (datagrams)
#   loss_clear NS         removes the table

# STUN ports of the lab: coturn's primary port and its RFC 5780 alternate port.
LOSS_PORTS="{ 3478, 3479 }"
# The zoo's uplinks leave the routers from these addresses (tests/lab/lab make_zoo).
LOSS_ZOO_V4="198.51.100.21-198.51.100.25"
LOSS_ZOO_V6="2001:db8:25::/64"

loss_set() {
  local ns=$1 pct=$2
  loss_clear "$ns"
  ip netns exec "$ns" nft -f - <<EOF
table inet klloss {
  counter host_sent { }
  counter zoo_sent { }
  counter answers { }
  counter dropped { }
  chain drop_some {
    numgen random mod 100 < $pct counter name dropped drop
  }
  chain to_servers {
    ip saddr $LOSS_ZOO_V4 counter name zoo_sent goto drop_some
    ip6 saddr $LOSS_ZOO_V6 counter name zoo_sent goto drop_some
    counter name host_sent goto drop_some
  }
  chain from_servers {
    ip daddr $LOSS_ZOO_V4 goto drop_some
    ip6 daddr $LOSS_ZOO_V6 goto drop_some
    counter name answers goto drop_some
  }
  chain in {
    type filter hook prerouting priority raw - 10; policy accept;
    iifname "br0" udp dport $LOSS_PORTS jump to_servers
  }
  chain out {
    type filter hook output priority raw - 10; policy accept;
    udp sport $LOSS_PORTS jump from_servers
  }
}
EOF
}

loss_counters() {
  local ns=$1 c out=()
  for c in host_sent zoo_sent answers dropped; do
    out+=("$(ip netns exec "$ns" nft list counter inet klloss "$c" |
      awk '/packets/ {for (i = 1; i < NF; i++) if ($i == "packets") print $(i + 1)}')")
  done
  echo "${out[*]}"
}

loss_clear() {
  ip netns exec "$1" nft delete table inet klloss 2>/dev/null || true
}
