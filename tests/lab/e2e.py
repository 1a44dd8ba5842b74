#!/usr/bin/env python3
"""End-to-end checks of the kestrelix binary in the lab (called by tests/lab/run-tests).

Runs of the product, all but the first at the same time, plus the NAT cross-check beside them:
  disabled  -no-nat-check -no-upnp -no-geolocation: the bare interface list
  full      every step: NAT types of both families, UPnP, geolocation, errors, log lines
  signals   SIGUSR1 then two SIGINTs early in a run: status document first, geolocation
            cancelled, the document otherwise complete
  zoo       the zoo namespace's paths (topology.ZOO) against the RFC 5780 servers
  KIND      one run per wild STUN server kind (topology.WILD) with only its endpoints
  and the host agent's side (tests/lab/contract.py): both example agents and the example
  systemd unit's command, each stopped mid-run; a status query blocked across execve; a run
  without a working network; every row of the guide's "keys present" table
The zoo and wild runs use -no-upnp -no-geolocation: only their NAT verdicts are of interest.
With KXLAB_UPDATE_DOCS set to a file (docs/nat-crosscheck.md), the cross-check's tables are
written into it.
The lab must be up and its environment (tests/lab/lab env) exported.
Prints one line per check and ends with "N passed, N failed"; exit status 1 on any failure.
"""

import concurrent.futures
import ipaddress
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree clean
import contract  # noqa: E402
import crosscheck  # noqa: E402
import topology as topo  # noqa: E402

MESSAGE = "成功探测 %d 个网络接口，跳过 %d 个非活跃接口" % (len(topo.DETECTED), len(topo.SKIPPED))
PLUGIN = {"name": "kestrelix", "version": "1.0.9"}
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$")
GEO_FAIL_PREFIX = "IP地理位置查询失败: 获取IP地理位置信息失败: B站错误="
# Keys of the document and of one interface record, in the order they are written.
DOC_KEYS = ["status", "message", "timestamp", "plugin", "interfaces"]
RECORD_KEYS = [
    "index", "name", "ipv4", "ipv6", "ipv4_nat_type", "ipv4_nat_type_num", "ipv6_nat_type",
    "ipv6_nat_type_num", "ipv4_external_ip", "ipv4_external_port", "ipv6_external_ip",
    "ipv6_external_port", "ipv4_confidence", "ipv4_vote", "ipv6_confidence", "ipv6_vote",
    "upnp_enabled", "upnp_gateway", "upnp_device", "upnp_public_ip", "public_ip", "isp", "country",
    "province", "city", "errors",
]
# What counts as a private IPv4 address for the UPnP probe (RFC 1918 only).
PRIVATE_V4 = [ipaddress.ip_network(n) for n in ("10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16")]
RUN_LIMIT_S = 240  # one run takes about a minute; this only stops a hung binary


class Suite:
    def __init__(self):
        self.passed = self.failed = self.skipped = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print("PASS %s" % name)
        else:
            self.failed += 1
            print("FAIL %s%s" % (name, (": " + detail) if detail else ""))
        sys.stdout.flush()
        return ok

    def equal(self, name, got, want):
        return self.check(name, got == want, "got %r, want %r" % (got, want))

    def skip(self, name, reason):
        self.skipped += 1
        print("SKIP: %s: %s" % (name, reason))


class Run:
    """One kestrelix process in the host namespace; stdout and stderr go to files."""

    def __init__(self, binary, args, workdir, label, ns=topo.NS_HOST, env=None, wrap=()):
        self.label = label
        self.out_path = os.path.join(workdir, label + ".out")
        self.err_path = os.path.join(workdir, label + ".err")
        self.started = time.monotonic()
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            # ip netns exec replaces itself with the binary, so signals reach kestrelix.
            self.proc = subprocess.Popen(["ip", "netns", "exec", ns] + list(wrap) + [binary] + args,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         env=dict(os.environ, **(env or {})))
        self.rc = None
        self.seconds = None

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stdout(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for(self, pred, limit_s):
        end = time.monotonic() + limit_s
        while time.monotonic() < end:
            if pred():
                return True
            if self.proc.poll() is not None:
                return pred()
            time.sleep(0.05)
        return False

    def wait(self):
        try:
            self.rc = self.proc.wait(timeout=RUN_LIMIT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.rc = self.proc.wait()
        self.seconds = time.monotonic() - self.started
        return self


def documents(text):
    """Splits concatenated JSON documents; returns (documents, text left over)."""
    dec = json.JSONDecoder()
    docs, pos = [], 0
    while pos < len(text) and text[pos] == "{":
        try:
            doc, pos = dec.raw_decode(text, pos)
        except ValueError:
            break
        docs.append(doc)
    return docs, text[pos:]


def ifindexes():
    out = subprocess.run(["ip", "-n", topo.NS_HOST, "-j", "link"], stdout=subprocess.PIPE,
                         check=True, text=True).stdout
    return {l["ifname"]: l["ifindex"] for l in json.loads(out)}


def port_range():
    out = subprocess.run(["ip", "netns", "exec", topo.NS_HOST, "cat",
                          "/proc/sys/net/ipv4/ip_local_port_range"],
                         stdout=subprocess.PIPE, check=True, text=True).stdout.split()
    return int(out[0]), int(out[1])


_PAIR = re.compile(r'([^\s=]+)=("(?:[^"\\]|\\.)*"|\S*)')


def parse_log_line(line):
    """{key: value} of one key=value log line; quoted values are unescaped."""
    rec = {}
    for key, value in _PAIR.findall(line):
        if value.startswith('"'):
            try:
                value = json.loads(value)
            except ValueError:
                value = value[1:-1]
        rec[key] = value
    return rec


def log_lines(stderr, msg):
    """The parsed log lines whose msg is msg."""
    return [r for r in map(parse_log_line, stderr.splitlines()) if r.get("msg") == msg]


def expected_nat_errors(iface):
    """The error lines the server without RFC 5780 and the silent server leave, per family."""
    lines = []
    for family in ("ipv4", "ipv6"):
        if not iface[family]:
            continue
        plain, silent = topo.STUN_PLAIN[family], topo.STUN_SILENT[family]
        lines.append("RFC5780/%s: no OTHER-ADDRESS in message" % plain)
        lines.append("%s: timed out waiting for response" % silent)
        for method in ("RFC5780", "RFC5389", "RFC3489"):
            lines.append("%s/%s: timed out waiting for response" % (method, silent))
    return lines


def wired(stderr, msg):
    """Whether a step ran at all: each step logs its start line at INFO."""
    return any(log_lines(stderr, msg))


# ---------------------------------------------------------------------------------------------
def check_document_frame(s, label, run, expect_docs, detected=topo.DETECTED, message=MESSAGE):
    s.equal("%s: exit status" % label, run.rc, 0)
    docs, rest = documents(run.stdout())
    s.check("%s: stdout holds %d JSON document(s) and nothing else" % (label, expect_docs),
            len(docs) == expect_docs and rest == "",
            "%d documents, left over %r" % (len(docs), rest[:80]))
    if len(docs) < expect_docs:
        return None
    final = docs[-1]
    s.equal("%s: status and message" % label, (final.get("status"), final.get("message")),
            ("success", message))
    s.equal("%s: plugin" % label, final.get("plugin"), PLUGIN)
    s.check("%s: timestamp is RFC 3339" % label, bool(RFC3339.match(final.get("timestamp", ""))),
            repr(final.get("timestamp")))
    order_ok = [k for k in DOC_KEYS if k in final] == list(final) and all(
        [k for k in RECORD_KEYS if k in r] == list(r) for r in final.get("interfaces", []))
    s.check("%s: keys known and in document order" % label, order_ok,
            json.dumps(final, ensure_ascii=False)[:300])
    names = sorted(r.get("name") for r in final.get("interfaces", []))
    s.equal("%s: detected interfaces (skipped and ignored ones left out)" % label, names,
            sorted(detected))
    return docs


def check_disabled(s, run, indexes):
    docs = check_document_frame(s, "disabled", run, 1)
    if not docs:
        return
    bad = {}
    for rec in docs[0].get("interfaces", []):
        iface = topo.DETECTED.get(rec.get("name"))
        if not iface:
            continue
        want = {"index": indexes.get(rec["name"]), "name": rec["name"]}
        for family in ("ipv4", "ipv6"):
            if iface[family]:
                want[family] = iface[family][0]
        want["upnp_enabled"] = False
        if list(rec.items()) != list(want.items()):  # keys in document order, too
            bad[rec["name"]] = rec
    s.check("disabled: records hold only index, name, primary addresses, upnp_enabled false",
            not bad, json.dumps(bad, ensure_ascii=False))
    err = run.stderr()
    # Every discovered interface is started on; only those that are up are finished.
    s.equal("disabled: start and finish log lines per interface",
            (sorted(l.get("接口名称") for l in log_lines(err, "开始探测接口")),
             sorted(l.get("接口名称") for l in log_lines(err, "接口探测完成"))),
            (sorted(list(topo.DETECTED) + topo.SKIPPED), sorted(topo.DETECTED)))
    s.check("disabled: no step ran",
            not any(wired(err, m) for m in ("开始IPv4 NAT类型检测", "开始UPnP探测", "开始IP地理位置查询")))


def check_nat(s, rec, name, iface, lo_port, hi_port):
    for family in ("ipv4", "ipv6"):
        if not iface[family]:
            s.check("full: %s has no %s keys" % (name, family),
                    not any(k.startswith(family) for k in rec), str(sorted(rec)))
            continue
        _, kind, external = iface[family]
        tname, tnum = topo.NAT_TYPES[kind]
        got = (rec.get(family + "_nat_type"), rec.get(family + "_nat_type_num"),
               rec.get(family + "_external_ip"), rec.get(family + "_confidence"))
        s.equal("full: %s %s is %s (%s), external %s, confidence 100" % (
            name, family, tname, tnum, external), got, (tname, tnum or None, external, 100))
        port = rec.get(family + "_external_port")
        if kind == "symmetric":
            # fully-random SNAT picks any unprivileged port
            ok = isinstance(port, int) and 1024 <= port <= 65535
        else:
            # no NAT, or a NAT that keeps the source port: the host's own ephemeral port
            ok = isinstance(port, int) and lo_port <= port <= hi_port
        s.check("full: %s %s external port is plausible for %s" % (name, family, kind), ok,
                "port %r" % port)


def check_upnp(s, rec, name, iface):
    got = {k: v for k, v in rec.items() if k.startswith("upnp_")}
    if iface["upnp"]:
        want = {"upnp_enabled": True, "upnp_gateway": topo.GATEWAY_LOCATION_HOST,
                "upnp_device": topo.GATEWAY_NAME, "upnp_public_ip": iface["wan4"]}
    else:
        want = {"upnp_enabled": False}
    s.equal("full: %s UPnP fields" % name, got, want)


def check_geo(s, rec, name, iface):
    service, country, province, city, isp = topo.GEO[iface["public"]]
    got = tuple(rec.get(k) for k in ("public_ip", "country", "province", "city", "isp"))
    s.equal("full: %s geolocation of its public address (from the %s service)" % (name, service),
            got, (iface["public"], country, province, city, isp))


def check_requests(s, request_log):
    try:
        with open(request_log, encoding="utf-8") as f:
            reqs = [json.loads(l) for l in f if l.strip()]
    except FileNotFoundError:
        reqs = []
    zone = [r for r in reqs if r["service"] == "zone"]
    ipdata = [r for r in reqs if r["service"] == "ipdata"]
    wans = sorted(i["public"] for i in topo.DETECTED.values())
    s.equal("services: one zone request per interface, each from its own public address",
            sorted(r["client"] for r in zone), wans)
    fallback = sorted(w for w, g in topo.GEO.items() if g[0] == "ipdata")
    s.equal("services: IP-data asked only where the zone service refused",
            sorted(r["client"] for r in ipdata), fallback)
    s.check("services: zone requests GET /x/web-interface/zone with User-Agent virelquant/1.0",
            all(r["method"] == "GET" and r["target"] == "/x/web-interface/zone" and
                r["headers"].get("User-Agent") == "virelquant/1.0" for r in zone),
            json.dumps(zone, ensure_ascii=False)[:400])
    token = os.environ.get("KESTRELIX_IPDATA_TOKEN")
    s.check("services: IP-data requests GET /ipdata/?datatype=xml with Token and User-Agent",
            all(r["method"] == "GET" and r["target"] == "/ipdata/?datatype=xml" and
                r["headers"].get("Token") == token and
                r["headers"].get("User-Agent") == "virelquant/1.0" for r in ipdata),
            json.dumps(ipdata, ensure_ascii=False)[:400])


def check_full(s, run, indexes, request_log):
    docs = check_document_frame(s, "full", run, 1)
    if not docs:
        return None
    doc = docs[0]
    err = run.stderr()
    steps = {
        "nat": wired(err, "开始IPv4 NAT类型检测"),
        "upnp": wired(err, "开始UPnP探测"),
        "geo": wired(err, "开始IP地理位置查询"),
    }
    lo_port, hi_port = port_range()
    records = {r.get("name"): r for r in doc.get("interfaces", [])}
    for name, iface in sorted(topo.DETECTED.items()):
        rec = records.get(name)
        if rec is None:
            continue
        want_addr = tuple(iface[f][0] if iface[f] else None for f in ("ipv4", "ipv6"))
        s.equal("full: %s index and primary addresses" % name,
                (rec.get("index"), rec.get("ipv4"), rec.get("ipv6")),
                (indexes.get(name),) + want_addr)
        if steps["nat"]:
            check_nat(s, rec, name, iface, lo_port, hi_port)
            # Only the two broken servers leave lines; the lookups add none when they work.
            s.equal("full: %s error lines" % name, rec.get("errors", []),
                    expected_nat_errors(iface))
        if steps["upnp"]:
            check_upnp(s, rec, name, iface)
        if steps["geo"]:
            check_geo(s, rec, name, iface)
    for step, ok in steps.items():
        if not ok:
            s.skip("full: %s checks" % step, "the %s step is not built (no start line in the "
                   "log)" % step)
    s.equal("full: skipped eth6 is logged as down",
            [l.get("接口名称") for l in log_lines(err, "跳过非up状态的接口")], ["eth6"])
    if steps["upnp"]:
        probed = sorted(n for n, i in topo.DETECTED.items()
                        if i["ipv4"] and any(ipaddress.ip_address(i["ipv4"][0]) in net
                                             for net in PRIVATE_V4))
        got = sorted(l.get("接口名称") for l in log_lines(err, "开始UPnP探测"))
        s.equal("full: UPnP probes only interfaces with a private IPv4 address", got, probed)
    if steps["geo"]:
        check_requests(s, request_log)
        s.check("full: the IP-data fallback is logged",
                any(l.get("public_ip") == "198.51.100.14" for l in
                    log_lines(err, "IP138 API获取地理位置信息成功")))
    s.check("full: every log line is key=value text starting with time=",
            all(l.startswith("time=") for l in err.splitlines()),
            next((l for l in err.splitlines() if not l.startswith("time=")), ""))
    return doc


def check_signals(s, run, geo_built):
    docs = check_document_frame(s, "signals", run, 2)
    if not docs:
        return
    status = docs[0]
    s.equal("signals: status document keys", list(status),
            ["status", "message", "timestamp", "plugin"])
    s.equal("signals: status document values",
            (status.get("status"), status.get("message"), status.get("plugin")),
            ("running", "插件正在运行", PLUGIN))
    s.check("signals: status timestamp is RFC 3339",
            bool(RFC3339.match(status.get("timestamp", ""))))
    err = run.stderr()
    s.equal("signals: status query logged once", len(log_lines(err, "收到状态查询信号")), 1)
    s.equal("signals: each stop request logged", len(log_lines(err, "收到停止信号，正在优雅关闭...")), 2)
    final = docs[1]
    records = {r.get("name"): r for r in final.get("interfaces", [])}
    # The stop request cancels only the lookups: NAT types are all there.
    got = {n: (r.get("ipv4_nat_type"), r.get("ipv6_nat_type")) for n, r in records.items()}
    want = {n: tuple(topo.NAT_TYPES[i[f][1]][0] if i[f] else None for f in ("ipv4", "ipv6"))
            for n, i in topo.DETECTED.items()}
    s.equal("signals: NAT steps ran to their end after the stop request", got, want)
    if not geo_built:
        s.skip("signals: cancelled lookups", "the geo step is not built")
        return
    cancelled = {n: [e for e in r.get("errors", []) if e.startswith(GEO_FAIL_PREFIX)]
                 for n, r in records.items()}
    s.check("signals: every lookup failed once, naming both services",
            all(len(v) == 1 and "IP138错误=" in v[0] for v in cancelled.values()),
            json.dumps(cancelled, ensure_ascii=False)[:400])
    s.check("signals: no public_ip after a cancelled lookup",
            not any("public_ip" in r for r in records.values()))


def nat_verdict(rec, family):
    """(type, number, confidence, external address) of one family as the document has them."""
    return tuple(rec.get(family + k) for k in ("_nat_type", "_nat_type_num", "_confidence",
                                               "_external_ip"))


def verdict_text(verdict):
    name, num, confidence, external = verdict
    return "%s%s, %s, external %s" % (
        name, " (%d)" % num if num else "",
        "confidence %d" % confidence if confidence else "no confidence", external or "none")


def check_zoo(s, run, lo_port, hi_port):
    docs = check_document_frame(s, "zoo", run, 1, topo.ZOO,
                                "成功探测 %d 个网络接口" % len(topo.ZOO))
    if not docs:
        return None
    records = {r.get("name"): r for r in docs[0].get("interfaces", [])}
    for name, z in sorted(topo.ZOO.items()):
        rec, family = records.get(name, {}), z["family"]
        other = "ipv6" if family == "ipv4" else "ipv4"
        path = "%s %s (%s)" % (name, family, z["lab"].split(":")[0])
        want = z["verdict"] + (z["external"],)
        s.equal("zoo: %s is %s" % (path, verdict_text(want)),
                (nat_verdict(rec, family), [k for k in rec if k.startswith(other)]), (want, []))
        port = rec.get(family + "_external_port")
        if z["port"] == "kept":
            ok = isinstance(port, int) and lo_port <= port <= hi_port
        elif z["port"] == "any":
            ok = isinstance(port, int) and 1024 <= port <= 65535
        else:
            ok = port is None
        s.check("zoo: %s external port is plausible (%s)" % (path, z["port"] or "none"), ok,
                "port %r" % port)
        # The vote gathers each server's lines in the order the servers finish.
        errors, first = rec.get("errors", []), z["first"]
        s.equal("zoo: %s error lines" % path,
                (errors[:len(first)], sorted(errors[len(first):])),
                (first, sorted(l % srv for srv in topo.RFC5780_SERVERS[family]
                               for l in z["per_server"])))
    return docs[0]


def check_wild(s, kind, run):
    label = "wild %s" % kind
    docs = check_document_frame(s, label, run, 1)
    if not docs:
        return None
    w = topo.WILD[kind]
    records = {r.get("name"): r for r in docs[0].get("interfaces", [])}
    for name, iface in sorted(topo.DETECTED.items()):
        rec, errors = records.get(name, {}), []
        for family in ("ipv4", "ipv6"):
            if not iface[family]:
                continue
            _, nat, external = iface[family]
            if w[family]:
                verdict, lines = w["verdicts"][nat]
                errors += [l % srv for srv in w[family] for l in w.get("errors", []) + lines]
            else:  # the lab's own RFC 5780 server for this family
                tname, tnum = topo.NAT_TYPES[nat]
                verdict = (tname, tnum or None, 100)
            want = verdict + (external,)
            s.equal("%s: %s %s behind %s is %s" % (label, name, family, nat, verdict_text(want)),
                    nat_verdict(rec, family), want)
        s.equal("%s: %s error lines" % (label, name), sorted(rec.get("errors", [])),
                sorted(errors))
    return docs[0]


def signal_run(binary, workdir):
    run = Run(binary, ["-log-level", "info"], workdir, "signals")
    # Signals are subscribed before discovery starts; its first log line says so.
    started = run.wait_for(lambda: "开始自动发现网络接口" in run.stderr(), 10)
    if started:
        run.proc.send_signal(signal.SIGUSR1)
        run.wait_for(lambda: run.stdout().startswith("{") and documents(run.stdout())[0], 5)
        run.proc.send_signal(signal.SIGINT)
        time.sleep(0.5)
        run.proc.send_signal(signal.SIGINT)
    return run.wait()


def last_doc(run):
    docs, _ = documents(run.stdout())
    return docs[-1] if docs else None


def check_schema(s, run):
    """Every JSON document of the run's stdout validates against docs/document.schema.json."""
    checker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "schema_check.py")
    res = subprocess.run([sys.executable, checker, run.out_path], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, timeout=60)
    s.check("%s: documents validate against the schema" % run.label, res.returncode == 0,
            res.stdout.strip())


def check_small_limit(s, run, doc):
    """A run at soft = hard = 64 descriptors reads, on every uplink, the verdicts and lookups
    the unlimited full run read."""
    docs = check_document_frame(s, "nofile 64", run, 1)
    if not docs or doc is None:
        return
    full = {r.get("name"): r for r in doc.get("interfaces", [])}
    geo = ("public_ip", "country", "province", "city", "isp")
    for rec in docs[0].get("interfaces", []):
        name = rec.get("name")
        want = full.get(name)
        if want is None:
            continue
        got_v = [nat_verdict(rec, f) for f in ("ipv4", "ipv6")]
        want_v = [nat_verdict(want, f) for f in ("ipv4", "ipv6")]
        s.equal("nofile 64: %s verdicts as without a limit" % name, got_v, want_v)
        s.equal("nofile 64: %s lookups as without a limit" % name,
                tuple(rec.get(k) for k in geo), tuple(want.get(k) for k in geo))
    s.check("nofile 64: no WARN of a small descriptor budget",
            not log_lines(run.stderr(), "文件描述符不足，NAT检测可能不完整"))


def main():
    if len(sys.argv) != 3:
        print("usage: e2e.py KESTRELIX REQUEST_LOG", file=sys.stderr)
        return 2
    binary, request_log = os.path.abspath(sys.argv[1]), sys.argv[2]
    s = Suite()
    indexes = ifindexes()
    with tempfile.TemporaryDirectory(prefix="kxlab-e2e-") as workdir:
        disabled = Run(binary, ["-no-nat-check", "-no-upnp", "-no-geolocation", "-log-level",
                                "info"], workdir, "disabled").wait()
        check_disabled(s, disabled, indexes)

        quiet = ["-no-upnp", "-no-geolocation", "-log-level", "info"]
        runs = crosscheck.product_runs()
        with concurrent.futures.ThreadPoolExecutor(max_workers=8 + len(runs)) as pool:
            agents_job = pool.submit(lambda: {k: r.wait() for k, r in
                                              contract.agent_runs(Run, binary, workdir).items()})
            unit_job = pool.submit(lambda: contract.UnitRun(binary, workdir).wait())
            usr1_job = pool.submit(lambda: contract.usr1_blocked_run(Run, binary, workdir).wait())
            offline_job = pool.submit(lambda: contract.no_network_run(Run, binary, workdir).wait())
            gateways_job = pool.submit(lambda: contract.GatewaysRun(binary, workdir).wait())
            full_job = pool.submit(lambda: Run(binary, ["-log-level", "info"], workdir,
                                               "full").wait())
            signals_job = pool.submit(signal_run, binary, workdir)
            peer_job = pool.submit(crosscheck.run_all)
            jobs = {group: pool.submit(lambda g, ns, v4, v6: Run(
                binary, quiet, workdir, g, ns, {"KESTRELIX_STUN_SERVERS_IPV4": ",".join(v4),
                                                "KESTRELIX_STUN_SERVERS_IPV6": ",".join(v6)}
            ).wait(), group, *plan) for group, plan in runs.items()}
            full, signals, verdicts = full_job.result(), signals_job.result(), peer_job.result()
            others = {group: job.result() for group, job in jobs.items()}
            agents, unit = agents_job.result(), unit_job.result()
            usr1, offline = usr1_job.result(), offline_job.result()
            gateways = gateways_job.result()

        doc = check_full(s, full, indexes, request_log)
        # After the full run's request checks: the services' log counts every request.
        small = Run(binary, ["-log-level", "info"], workdir, "nofile64",
                    wrap=["prlimit", "--nofile=64:64"]).wait()
        print("nofile 64 run: %.1f s" % small.seconds)
        check_small_limit(s, small, doc)
        print("full run: %.1f s, signal run: %.1f s, %s" % (
            full.seconds, signals.seconds,
            ", ".join("%s run: %.1f s" % (g, r.seconds) for g, r in others.items())))
        check_signals(s, signals, wired(full.stderr(), "开始IP地理位置查询"))
        lo_port, hi_port = port_range()
        docs = {"lab": doc, "zoo": check_zoo(s, others["zoo"], lo_port, hi_port)}
        for kind in topo.WILD:
            docs[kind] = check_wild(s, kind, others[kind])

        if doc is not None and wired(full.stderr(), "开始IPv4 NAT类型检测"):
            rows = crosscheck.compare(docs, verdicts)
            for row in rows:
                if row["agree"] is None:
                    continue  # no witness works with this server and family
                s.check("crosscheck: %s %s %s: the witnesses agree with %s%s" % (
                    row["group"], row["interface"], row["family"], row["kestrelix"],
                    " or the difference is explained" if row["group"] in topo.WILD else ""),
                    row["agree"] is not False or row["why"] is not None,
                    "natdiscovery %s, stun %r, type implies %s" % (
                        row["natdiscovery"], row["stun"], row["pair"]))
            target = os.environ.get("KXLAB_UPDATE_DOCS")
            if target:
                crosscheck.update(target, crosscheck.markdown(rows))
                print("crosscheck: tables written to %s" % target)
        else:
            s.skip("crosscheck", "no NAT verdicts in the document")

        contract.check_agents(s, agents)
        contract.check_unit(s, unit)
        contract.check_usr1_blocked(s, usr1)
        contract.check_rows(s, full=doc, disabled=last_doc(disabled), signals=last_doc(signals),
                            zoo=docs.get("zoo"), wild=docs, no_network=last_doc(offline),
                            no_links=contract.NoLinksRun(binary, workdir),
                            links_down=contract.links_down_run(binary, workdir),
                            gateways=last_doc(gateways),
                            full_err=full.stderr())

        contract_runs = [agents["agent-sh"], unit, usr1, offline, gateways]
        for run in [disabled, full, signals, small] + list(others.values()) + contract_runs:
            check_schema(s, run)

        if s.failed:
            for run in ([disabled, full, signals, small] + list(others.values()) +
                        list(agents.values()) + [unit, usr1, offline, gateways]):
                print("---- %s: exit %s, stdout ----\n%s" % (run.label, run.rc, run.stdout()))
                print("---- %s: stderr (last 40 lines) ----" % run.label)
                print("\n".join(run.stderr().splitlines()[-40:]))
    if s.skipped:
        print("%d skipped" % s.skipped)
    print("%d passed, %d failed" % (s.passed, s.failed))
    return 1 if s.failed else 0


if __name__ == "__main__":
    sys.exit(main())
