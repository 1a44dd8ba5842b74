"""The host agent's side of the lab suite (called by tests/lab/e2e.py).

Runs, beside the suite's own:
  agent-sh     docs/examples/kestrelix-agent.sh with a 5 s limit: SIGTERM mid-run, and the
               document it keeps
  agent-py     docs/examples/kestrelix-agent.py the same way
  unit         the ExecStart command of packaging/systemd/kestrelix.service under the unit's
               limits (a memory and a pids cgroup, LimitNOFILE, no-new-privileges), then
               SIGTERM to every process of its cgroup after 5 s, as systemd stops a unit
  usr1-blocked SIGUSR1 sent the moment the process exists, blocked across execve: answered
               with a status document, not a killed run
  no-network   a run whose STUN servers never answer and whose lookup services refuse
  no-links     a run in a namespace of its own with nothing but loopback: discovery fails
  links-down   the same with one wired interface that has an address but is down: skipped
  gateways     two namespaces of its own: eth0 behind the scriptable gateway of
               tests/peers/fake_gateway.py, which answers every GetExternalIPAddress with
               0.0.0.0 (a gateway, no usable address), and eth1, whose address is removed
               while the NAT step runs, so that its UPnP probe cannot bind
and checks that each row of the guide's table "keys present -> what happened" is shown by a
document the suite captured.
"""

import json
import os
import shlex
import signal
import subprocess
import tempfile
import time

import topology as topo

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
EXAMPLES = os.path.join(REPO, "docs", "examples")
UNITS = os.path.join(REPO, "packaging", "systemd")
LIMIT_S = "5"    # short enough that every run is asked to stop mid-way
KILL_S = "140"   # the examples' own rule: never kill a run that may still write its document
GEO_FAILED = "IP地理位置查询失败:"
UNIT_TERM_AFTER_S = 5
RUN_LIMIT_S = 240  # only stops a hung run


def split(text):
    dec, docs, pos = json.JSONDecoder(), [], 0
    while pos < len(text) and text[pos] == "{":  # every round consumes the opening brace
        try:
            doc, pos = dec.raw_decode(text, pos)
        except ValueError:
            break
        docs.append(doc)
    return docs, text[pos:]


# ---------------------------------------------------------------------------------------------
# Runs

def agent_runs(Run, binary, workdir):
    """The two example agents, each with the 5 s limit; returns {label: Run}."""
    env = ["env", "KESTRELIX=" + binary, "LIMIT_S=" + LIMIT_S, "KILL_S=" + KILL_S]
    sh = Run(env[0], env[1:] + ["sh", os.path.join(EXAMPLES, "kestrelix-agent.sh")], workdir,
             "agent-sh")
    py = Run(env[0], env[1:] + ["python3", os.path.join(EXAMPLES, "kestrelix-agent.py")],
             workdir, "agent-py")
    return {"agent-sh": sh, "agent-py": py}


def usr1_blocked_run(Run, binary, workdir):
    """SIGUSR1 the moment Popen returns (the first program, ip, has just started), with the
    signal blocked in the child across both execve calls."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    try:
        run = Run(binary, ["-no-upnp", "-no-geolocation", "-log-level", "info"], workdir,
                  "usr1-blocked")
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)
    run.proc.send_signal(signal.SIGUSR1)
    return run


def no_network_run(Run, binary, workdir):
    """A host whose network does not work: STUN servers that never answer, lookup services
    that refuse. Discovery still works, so the status is success."""
    env = {"KESTRELIX_STUN_SERVERS_IPV4": topo.STUN_SILENT["ipv4"],
           "KESTRELIX_STUN_SERVERS_IPV6": topo.STUN_SILENT["ipv6"],
           "KESTRELIX_ZONE_HOST": "127.0.0.1:9", "KESTRELIX_IPDATA_HOST": "127.0.0.1:9"}
    return Run(binary, ["-no-upnp"], workdir, "no-network", env=env)


class NoLinksRun:
    """kestrelix with every step off in a fresh network namespace (unshare, gone with the
    process) that holds loopback and whatever `setup` (shell) adds."""

    def __init__(self, binary, workdir, label="no-links", setup=":"):
        self.label = label
        self.out_path = os.path.join(workdir, label + ".out")
        script = setup + ' && exec "$@"'
        with open(self.out_path, "wb") as out:
            self.rc = subprocess.run(["unshare", "-n", "sh", "-c", script, "sh", binary,
                                      "-no-nat-check", "-no-upnp", "-no-geolocation"],
                                     stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.DEVNULL, timeout=60).returncode

    def stdout(self):
        with open(self.out_path, encoding="utf-8") as f:
            return f.read()


class UnitRun:
    """The service's ExecStart under its limits, stopped like systemd stops a unit."""

    def __init__(self, binary, workdir):
        self.label = "unit"
        self.dir = os.path.join(workdir, "unit-run")
        os.mkdir(self.dir)
        self.out_path = os.path.join(self.dir, "document.json")
        self.settings = self.unit_settings()
        # The runtime directory as systemd makes it: root's, the unit's Group= and mode, so
        # that the run (user and group 65534 once confined) may publish there.
        os.chown(self.dir, 0, int(self.settings["Group"]))
        os.chmod(self.dir, int(self.settings["RuntimeDirectoryMode"], 8))
        os.chmod(workdir, os.stat(workdir).st_mode | 0o111)
        argv = shlex.split(self.settings["ExecStart"].replace("$$", "$"))
        argv = [a.replace("/run/kestrelix", self.dir).replace("/usr/bin/kestrelix", binary)
                for a in argv]
        self.cgroups, self.notes = self.make_cgroups(), []
        enter = "; ".join("echo $$ >%s" % shlex.quote(os.path.join(c, "cgroup.procs"))
                          for c in self.cgroups)
        cmd = ["sh", "-c", (enter + "; " if enter else "") + 'exec "$@"', "sh",
               "ip", "netns", "exec", topo.NS_HOST,
               "prlimit", "--nofile=%s" % self.settings["LimitNOFILE"], "--",
               "setpriv", "--no-new-privs", "--"] + argv
        self.err_path = os.path.join(workdir, "unit.err")
        self.started = time.monotonic()
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=err, stderr=err)
        self.rc = self.seconds = self.peak = None

    @staticmethod
    def unit_settings():
        out = {}
        with open(os.path.join(UNITS, "kestrelix.service"), encoding="utf-8") as f:
            for line in f:
                if "=" in line and not line.startswith("#"):
                    key, value = line.rstrip("\n").split("=", 1)
                    out[key] = value
        return out

    def make_cgroups(self):
        """Memory and pids cgroups with the unit's MemoryMax= and TasksMax= (v1 or v2)."""
        name = "%s-unit-%d" % (topo.PREFIX, os.getpid())
        mem = self.settings["MemoryMax"]
        mem_bytes = int(mem[:-1]) << {"K": 10, "M": 20, "G": 30}[mem[-1]]
        tasks = self.settings["TasksMax"]
        made = []
        try:
            if os.path.isdir("/sys/fs/cgroup/memory"):  # v1: one hierarchy per controller
                for ctl, knob, value in (("memory", "memory.limit_in_bytes", mem_bytes),
                                         ("pids", "pids.max", tasks)):
                    path = "/sys/fs/cgroup/%s/%s" % (ctl, name)
                    os.mkdir(path)
                    made.append(path)
                    with open(os.path.join(path, knob), "w") as f:
                        f.write(str(value))
            else:
                path = "/sys/fs/cgroup/" + name
                os.mkdir(path)
                made.append(path)
                for knob, value in (("memory.max", mem_bytes), ("pids.max", tasks)):
                    with open(os.path.join(path, knob), "w") as f:
                        f.write(str(value))
        except OSError as e:
            self.remove(made)
            print("unit: no cgroup for the memory and task limits (%s); running without" % e)
            return []
        return made

    @staticmethod
    def remove(paths):
        for p in reversed(paths):
            try:
                os.rmdir(p)
            except OSError:
                pass

    def pids(self):
        """The processes of the run's cgroup: only what this run started."""
        if not self.cgroups:
            return [self.proc.pid]
        with open(os.path.join(self.cgroups[0], "cgroup.procs")) as f:
            return [int(p) for p in f.read().split()]

    def wait(self):
        try:
            time.sleep(UNIT_TERM_AFTER_S)
            for pid in self.pids():  # KillMode=control-group: SIGTERM to every process
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            try:
                self.rc = self.proc.wait(timeout=RUN_LIMIT_S)
            except subprocess.TimeoutExpired:
                for pid in self.pids():
                    os.kill(pid, signal.SIGKILL)
                self.rc = self.proc.wait()
            self.seconds = time.monotonic() - self.started
            self.peak = self.peak_memory()
        finally:
            self.remove(self.cgroups)
        return self

    def peak_memory(self):
        for c in self.cgroups:
            for knob in ("memory.max_usage_in_bytes", "memory.peak"):
                try:
                    with open(os.path.join(c, knob)) as f:
                        return int(f.read())
                except OSError:
                    pass
        return None

    def stdout(self):
        try:
            with open(self.out_path, encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()


# ---------------------------------------------------------------------------------------------
# Checks

def nat_names(iface):
    return tuple(topo.NAT_TYPES[iface[f][1]][0] if iface[f] else None for f in ("ipv4", "ipv6"))


def check_agents(s, runs):
    sh, py = runs["agent-sh"], runs["agent-py"]
    docs, rest = split(sh.stdout())
    s.check("agent-sh: exit status 0 and one document after SIGTERM at %s s" % LIMIT_S,
            sh.rc == 0 and len(docs) == 1 and rest == "",
            "exit %s, %d documents, left over %r" % (sh.rc, len(docs), rest[:80]))
    if docs:
        records = {r["name"]: r for r in docs[0].get("interfaces", [])}
        s.equal("agent-sh: the document kept has every NAT verdict",
                {n: (r.get("ipv4_nat_type"), r.get("ipv6_nat_type")) for n, r in records.items()},
                {n: nat_names(i) for n, i in topo.DETECTED.items()})
        s.check("agent-sh: the stop request reached the run (every lookup cancelled)",
                records and all(any(e.startswith(GEO_FAILED) for e in r.get("errors", []))
                                for r in records.values()))
    s.check("agent-sh: the run outlasted its limit (the kill delay let it finish)",
            sh.seconds is not None and sh.seconds > float(LIMIT_S), "%.1f s" % (sh.seconds or 0))
    lines = sorted(py.stdout().splitlines())
    want = sorted("%s %s - " % (n, nat_names(i)[0] or "-") for n, i in topo.DETECTED.items())
    s.check("agent-py: exit status 0 and one line per interface after SIGTERM at %s s" % LIMIT_S,
            py.rc == 0 and [l[:len(w)] for l, w in zip(lines, want)] == want
            and len(lines) == len(want), "exit %s, %r" % (py.rc, lines))
    print("agent-sh run: %.1f s, agent-py run: %.1f s (limit %s s)" % (
        sh.seconds or 0, py.seconds or 0, LIMIT_S))


def check_unit(s, unit):
    left = sorted(os.listdir(unit.dir))
    s.check("unit: exit 0, the document published by rename after SIGTERM to the cgroup",
            unit.rc == 0 and left == ["document.json"], "exit %s, files %r, stderr %r" % (
                unit.rc, left, unit.stderr()[-300:]))
    docs, rest = split(unit.stdout())
    ok = len(docs) == 1 and rest == "" and docs[0].get("status") == "success"
    s.check("unit: document.json is one whole success document", ok, unit.stdout()[:200])
    if ok:
        records = docs[0].get("interfaces", [])
        s.check("unit: the stop reached kestrelix, not only its shell (lookups cancelled)",
                records and all(any(e.startswith(GEO_FAILED) for e in r.get("errors", []))
                                for r in records))
    limit = unit.settings["MemoryMax"]
    print("unit run: %.1f s, peak memory of its cgroup %s (MemoryMax=%s, TasksMax=%s, "
          "LimitNOFILE=%s)" % (unit.seconds or 0, "%.1f MiB" % (unit.peak / 2**20)
                               if unit.peak else "unknown", limit, unit.settings["TasksMax"],
                               unit.settings["LimitNOFILE"]))
    if not unit.cgroups:
        s.skip("unit: memory and task limits", "no cgroup could be made")


def check_usr1_blocked(s, run):
    docs, rest = split(run.stdout())
    statuses = [d.get("status") for d in docs]
    s.check("usr1-blocked: a SIGUSR1 sent before the run listens is answered once it does",
            run.rc == 0 and sorted(statuses) == ["running", "success"] and rest == "",
            "exit %s, statuses %r" % (run.rc, statuses))


WCD = "urn:schemas-upnp-org:device:WANConnectionDevice:1"
WAN_PPP = "urn:schemas-upnp-org:service:WANPPPConnection:1"
WAN_IP = "urn:schemas-upnp-org:service:WANIPConnection:1"


def gateway_config(gw_ip, log, ready):
    """fake_gateway.py's config: a gateway whose connection services know no address."""
    loc = "http://%s:5000/rootDesc.xml" % gw_ip
    answer = lambda st: "HTTP/1.1 200 OK\r\nST: %s\r\nUSN: uuid:gw::%s\r\nLOCATION: %s\r\n\r\n" % (
        st, st, loc)
    soap = lambda st: ('<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
                       '<u:GetExternalIPAddressResponse xmlns:u="%s"><NewExternalIPAddress>0.0.0.0'
                       '</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body>'
                       '</s:Envelope>' % st)
    desc = ('<root xmlns="urn:schemas-upnp-org:device-1-0"><device><friendlyName>No Address '
            'Gateway</friendlyName><deviceList><device><serviceList><service><serviceType>%s'
            '</serviceType><controlURL>/ctl/PPPConn</controlURL></service><service><serviceType>'
            '%s</serviceType><controlURL>/ctl/IPConn</controlURL></service></serviceList>'
            '</device></deviceList></device></root>' % (WAN_PPP, WAN_IP))
    return {"bind": gw_ip, "http_port": 5000, "log": log, "ready": ready,
            "ssdp": [{"st": st, "replies": [answer(st)]} for st in (WCD, WAN_PPP, WAN_IP)],
            "http": {"/rootDesc.xml": {"status": 200, "body": desc},
                     "/ctl/PPPConn": {"status": 200, "body": soap(WAN_PPP)},
                     "/ctl/IPConn": {"status": 200, "body": soap(WAN_IP)}}}


class GatewaysRun:
    """kestrelix -no-geolocation in a client namespace of its own (eth0 to a fake gateway,
    eth1 whose address goes away during the NAT step); everything it creates is removed
    in wait(), also on failure."""

    REMOVE_AFTER_S = 2  # the NAT vote of one silent server lasts 3 + 5 s: UPnP comes later

    def __init__(self, binary, workdir):
        self.label = "gateways"
        self.client, self.gw = topo.PREFIX + "-ctr-h", topo.PREFIX + "-ctr-g"
        self.out_path = os.path.join(workdir, "gateways.out")
        self.err_path = os.path.join(workdir, "gateways.err")
        self.gw_proc = self.proc = None
        self.rc = None
        self.binary, self.workdir = binary, workdir

    def sh(self, *cmds):
        for c in cmds:
            subprocess.run(c, shell=True, check=True, stdout=subprocess.DEVNULL)

    def build(self):
        c, g = self.client, self.gw
        self.sh("ip netns add %s" % c, "ip netns add %s" % g,
                "ip -n %s link add eth0 address 02:6b:78:77:00:02 type veth peer name gw0 "
                "netns %s address 02:6b:78:77:00:01" % (c, g),
                "ip -n %s link add eth1 type veth peer name veth-eth1" % c)
        for ns, dev, ip in ((c, "eth0", "192.168.77.2"), (g, "gw0", "192.168.77.1"),
                            (c, "eth1", "192.168.78.2")):
            self.sh("ip -n %s link set lo up" % ns, "ip -n %s addr add %s/24 dev %s" % (ns, ip, dev),
                    "ip -n %s link set %s up" % (ns, dev))
        self.sh("ip -n %s link set veth-eth1 up" % c,
                # SSDP's group goes out over the link; nothing else leaves the client but
                # STUN to a server that is not there (dropped by the gateway namespace, or,
                # from eth1, towards a next hop that never answers: each link's STUN leaves
                # by its own route, and eth1's must be as silent to last the whole vote).
                "ip -n %s route add 239.0.0.0/8 dev eth0" % c,
                "ip -n %s route add 239.0.0.0/8 dev gw0" % g,
                "ip -n %s route add default via 192.168.77.1" % c,
                "ip -n %s route add default via 192.168.78.1 dev eth1 metric 200" % c,
                "ip -n %s neigh replace 192.168.77.1 lladdr 02:6b:78:77:00:01 dev eth0 nud "
                "permanent" % c,
                "ip -n %s neigh replace 192.168.77.2 lladdr 02:6b:78:77:00:02 dev gw0 nud "
                "permanent" % g)
        cfg_path = os.path.join(self.workdir, "gateway.json")
        ready = os.path.join(self.workdir, "gateway.ready")
        with open(cfg_path, "w") as f:
            json.dump(gateway_config("192.168.77.1", os.path.join(self.workdir, "gateway.log"),
                                     ready), f)
        peers = os.path.join(REPO, "tests", "peers")
        self.gw_proc = subprocess.Popen(["ip", "netns", "exec", g, "python3",
                                         os.path.join(peers, "fake_gateway.py"), cfg_path],
                                        cwd=peers, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        end = time.monotonic() + 20
        while not os.path.exists(ready) and time.monotonic() < end:
            time.sleep(0.1)

    def wait(self):
        try:
            self.build()
            env = dict(os.environ, KESTRELIX_STUN_SERVERS_IPV4=topo.STUN_SILENT["ipv4"],
                       KESTRELIX_STUN_SERVERS_IPV6=topo.STUN_SILENT["ipv6"])
            with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
                self.proc = subprocess.Popen(["ip", "netns", "exec", self.client, self.binary,
                                              "-no-geolocation", "-log-level", "info"],
                                             stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                             env=env)
            time.sleep(self.REMOVE_AFTER_S)
            self.sh("ip -n %s addr del 192.168.78.2/24 dev eth1" % self.client)
            try:
                self.rc = self.proc.wait(timeout=RUN_LIMIT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.rc = self.proc.wait()
        finally:
            if self.proc and self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            if self.gw_proc:
                self.gw_proc.terminate()
                try:
                    self.gw_proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.gw_proc.kill()
                    self.gw_proc.wait()
            for ns in (self.client, self.gw):
                subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        return self

    def stdout(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()


def links_down_run(binary, workdir):
    return NoLinksRun(binary, workdir, "links-down",
                      "ip link add eth0 type veth peer name veth-eth0 && "
                      "ip addr add 10.9.0.2/24 dev eth0")


def rows(full, disabled, signals, zoo, wild, no_network, no_links, links_down, gateways,
         full_err):
    """Each row of the guide's table: (row, the run, whether the captured document shows it)."""
    by = lambda doc: {r["name"]: r for r in (doc or {}).get("interfaces", [])}
    f, d, z, nn, gw = by(full), by(disabled), by(zoo), by(no_network), by(gateways)
    sig = by(signals)
    upnp_probed = {l.split("接口名称=")[1].split()[0] for l in full_err.splitlines()
                   if "msg=开始UPnP探测" in l and "接口名称=" in l}
    has = lambda r, prefix: any(e.startswith(prefix) for e in r.get("errors", []))
    geo = ("public_ip", "isp", "country", "province", "city")
    failed = lambda r, fam: (r.get(fam + "_nat_type"), r.get(fam + "_nat_type_num"),
                             fam + "_confidence" in r, fam + "_external_ip" in r) == \
        ("Inconclusive", 5, False, False)
    unreachable = by(wild.get("unreachable-other"))

    def vote_ok(r, fam):
        """The family's vote counts are there, whole and consistent."""
        v = r.get(fam + "_vote")
        return (fam + "_nat_type" in r and isinstance(v, dict)
                and set(v) == {"servers", "usable", "agreeing", "rfc5780"}
                and 0 <= v["rfc5780"] <= v["agreeing"] <= v["usable"] <= v["servers"]
                and v["servers"] >= 1 and (v["usable"] == 0) == (fam + "_confidence" not in r))
    return [
        ("run: success, records with the steps' keys", "full",
         (full or {}).get("status") == "success" and all("ipv4_nat_type" in r or "ipv6_nat_type"
                                                         in r for r in f.values()) and f),
        ("run: success with every step failed", "no-network",
         (no_network or {}).get("status") == "success" and nn and all(
             all(failed(r, fam) and has(r, {"ipv4": "IPv4", "ipv6": "IPv6"}[fam] + " NAT检测失败:")
                 for fam in ("ipv4", "ipv6") if fam in r)
             and has(r, GEO_FAILED) and "public_ip" not in r for r in nn.values())),
        ("run: error, no interfaces, exit status 1 (discovery failed)", "no-links",
         no_links.rc == 1 and [(d.get("status"), "interfaces" in d) for d in
                               split(no_links.stdout())[0]] == [("error", False)]),
        ("run: success, no interfaces, N inactive skipped", "links-down",
         links_down.rc == 0 and [(d.get("status"), d.get("message"), "interfaces" in d)
                                 for d in split(links_down.stdout())[0]] ==
         [("success", "成功探测 0 个网络接口，跳过 1 个非活跃接口", False)]),
        ("run: every step off, a bare record", "disabled",
         d and all(set(r) <= {"index", "name", "ipv4", "ipv6", "upnp_enabled"}
                   and r["upnp_enabled"] is False for r in d.values())),
        ("NAT: no type, the step off or no address of the family", "disabled, full eth7",
         d and not any("ipv4_nat_type" in r for r in d.values())
         and "ipv4" not in f.get("eth7", {"ipv4": 1}) and "ipv4_nat_type" not in f["eth7"]),
        ("NAT: OpenInternet, no number, confidence 100, external = own address", "full eth5",
         (lambda r: r.get("ipv4_nat_type") == "OpenInternet" and "ipv4_nat_type_num" not in r
          and r.get("ipv4_confidence") == 100 and r.get("ipv4_external_ip") == r.get("ipv4"))
         (f.get("eth5", {}))),
        ("NAT: a type 1-4, confidence 100, external endpoint", "full eth1-eth4",
         all(f.get(n, {}).get("ipv4_nat_type_num") in (1, 2, 3, 4)
             and f[n].get("ipv4_confidence") == 100 and "ipv4_external_port" in f[n]
             for n in ("eth1", "eth2", "eth3", "eth4"))),
        ("NAT: Inconclusive with confidence 100 (a winner naming no classic type)", "zoo eth1",
         (z.get("eth1", {}).get("ipv4_nat_type"), z.get("eth1", {}).get("ipv4_confidence")) ==
         ("Inconclusive", 100)),
        ("NAT: Inconclusive without confidence, the vote failed", "zoo eth3",
         failed(z.get("eth3", {}), "ipv4") and
         z["eth3"].get("errors", [""])[0].startswith("IPv4 NAT检测失败:")),
        ("confidence misleads: Symmetric 100 behind a full cone, RFC5780 lines", "wild",
         unreachable.get("eth1", {}).get("ipv4_nat_type") == "Symmetric"
         and unreachable["eth1"].get("ipv4_confidence") == 100
         and has(unreachable["eth1"], "RFC5780/")),
        ("NAT: vote counts with every type; agreeing <= usable <= servers, rfc5780 <= agreeing; "
         "a failed vote has none usable; only fallbacks voted behind the wild servers",
         "full eth1-eth4; zoo eth3; wild",
         all(vote_ok(f.get(n, {}), "ipv4") for n in ("eth1", "eth2", "eth3", "eth4"))
         and vote_ok(z.get("eth3", {}), "ipv4") and z["eth3"]["ipv4_vote"]["usable"] == 0
         and f["eth1"]["ipv4_vote"]["rfc5780"] >= 1
         and unreachable.get("eth1", {}).get("ipv4_vote", {}).get("rfc5780") == 0),
        ("UPnP: a gateway, its device and public address", "full eth3",
         f.get("eth3", {}).get("upnp_enabled") is True and all(
             k in f["eth3"] for k in ("upnp_gateway", "upnp_device", "upnp_public_ip"))),
        ("UPnP: a gateway without a usable external address", "gateways eth0",
         gw.get("eth0", {}).get("upnp_enabled") is True
         and gw["eth0"].get("upnp_gateway") == "192.168.77.1:5000"
         and "upnp_device" in gw["eth0"] and "upnp_public_ip" not in gw["eth0"]),
        ("UPnP: false with a UPnP探测失败 line, the probe could not run", "gateways eth1",
         gw.get("eth1", {}).get("upnp_enabled") is False and has(gw["eth1"], "UPnP探测失败:")),
        ("UPnP: false, no line, because of -no-upnp", "disabled",
         d and all(r["upnp_enabled"] is False and not has(r, "UPnP") for r in d.values())),
        ("UPnP: false, no line, no private IPv4 address so not probed", "full eth5, eth7",
         all(f.get(n, {}).get("upnp_enabled") is False and not has(f[n], "UPnP")
             and n not in upnp_probed for n in ("eth5", "eth7"))),
        ("UPnP: false, no line, probed but no gateway answered", "full eth1",
         f.get("eth1", {}).get("upnp_enabled") is False and not has(f["eth1"], "UPnP")
         and "eth1" in upnp_probed),
        ("geolocation: public_ip and location", "full",
         f and all("public_ip" in r and "country" in r for r in f.values())),
        ("geolocation: no public_ip, a failure line (stopped)", "signals",
         sig and all("public_ip" not in r and has(r, GEO_FAILED) for r in sig.values())),
        ("geolocation: no keys, no line (-no-geolocation)", "disabled",
         d and not any(k in r for r in d.values() for k in geo)),
    ]


def check_rows(s, **docs):
    for row, shown_by, ok in rows(**docs):
        s.check("guide row shown (%s): %s" % (shown_by, row), bool(ok))
