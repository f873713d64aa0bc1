"""nettopo.py -- a small internet in network namespaces: a public segment,
home routers with NAT and the filters home routers have, a carrier NAT in
front of some of them, and hosts behind them, for calls between homes.

    public segment 198.18.0.0/24 (a bridge in a namespace of its own)
      |-- host "loc" 198.18.0.2 (+ .3): the locator, open hosts
      |-- router "ra" wan 198.18.0.10 -- lan 10.0.1.0/24 -- hosts "a", "a2"
      |-- router "cg" wan 198.18.0.20 -- lan 100.64.1.0/24 (a carrier NAT)
      |         `-- router "rc" wan 100.64.1.2 -- lan 10.0.3.0/24 -- host "c"

Router kinds (KINDS): "cone" (masquerade: one outside port per inside
endpoint, kept for every destination; inbound only in answer to what went
out, and new connections on the outside interface dropped, as home routers
do), "cone-no-input" (the same without the input filter: a datagram to the
router's own address from outside is taken in locally, and its connection
entry then blocks that port for the inside host), "symmetric" (masquerade
random: a new outside port for every destination), "none" (plain routing).
udp_timeout=(unreplied, stream) sets the router's conntrack UDP time-outs
[s] (the kernel's are 30 and 120). forward_udp() adds a port forward.

Every namespace is named "<tag>-<name>" with the pid in the tag, and close()
deletes them all. Only documentation and private ranges are used, inside
namespaces this module made; no interface leads out of them. Needs root,
ip, nft and conntrack.
"""
import ipaddress
import os
import subprocess
import time

KINDS = ("cone", "cone-no-input", "symmetric", "none")


def _run(cmd, input=None):
    r = subprocess.run(cmd, input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), r.returncode, r.stderr.strip()))
    return r.stdout


def _nft_rules(kind):
    """The router's ruleset for its kind (interfaces "wan" and "lan")."""
    if kind == "none":
        return ""
    nat = "masquerade random" if kind == "symmetric" else "masquerade"
    rules = """table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" %s
  }
}
table ip filter {
  chain forward_filter {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan" accept
  }
""" % nat
    if kind != "cone-no-input":
        rules += """  chain input_filter {
    type filter hook input priority 0; policy accept;
    iifname "wan" ct state new drop
  }
"""
    return rules + "}\n"


class Segment:
    """A bridge in a namespace (the public segment, or a router's inside);
    hands out addresses of its network in order."""

    def __init__(self, topo, ns, bridge, network, first_host):
        self.topo, self.ns, self.bridge = topo, ns, bridge
        self.network = ipaddress.ip_network(network)
        self.next_host = first_host
        self.gateway = None  # the router's address on it, for hosts' default route

    def take(self, ip=None):
        if ip is None:
            ip = str(self.network.network_address + self.next_host)
            self.next_host += 1
        return ip


class Node:
    """One namespace: a host or a router. prefix() runs a command in it."""

    def __init__(self, topo, name, kind=None):
        self.topo = topo
        self.name = name
        self.ns = "%s-%s" % (topo.tag, name)
        self.kind = kind
        self.addrs = []  # its addresses on its upstream segment, first the main one
        self.lan = None  # a router's inside segment

    def prefix(self):
        return ["ip", "netns", "exec", self.ns]

    def run(self, *cmd, input=None):
        return _run(self.prefix() + list(cmd), input=input)

    @property
    def ip(self):
        return self.addrs[0]

    def conntrack_udp(self):
        """The router's UDP connection entries as dicts (src, dst, sport,
        dport of both directions, and timeout [s])."""
        out = subprocess.run(self.prefix() + ["conntrack", "-L", "-p", "udp"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, universal_newlines=True).stdout
        entries = []
        for line in out.splitlines():
            parts = line.split()
            if len(parts) < 3 or parts[0] != "udp":
                continue
            kv = [p.split("=", 1) for p in parts if "=" in p]
            orig = dict(kv[:4])
            reply = dict(kv[4:8])
            entries.append({"timeout": int(parts[2]), "orig": orig, "reply": reply, "line": line})
        return entries


class Topology:
    """The namespaces of one test's internet. Build with public(),
    open_host(), router() and host(); close() removes everything."""

    def __init__(self, tag=None):
        self.tag = tag or "ck%d" % os.getpid()
        self.nodes = []
        self.veths = 0
        self.pub = None

    def _namespace(self, node):
        _run(["ip", "netns", "add", node.ns])
        self.nodes.append(node)
        _run(["ip", "-n", node.ns, "link", "set", "lo", "up"])
        return node

    def _link(self, node, segment, ifname):
        """A veth from node (as ifname) to segment's bridge."""
        self.veths += 1
        port = "p%d" % self.veths
        _run(["ip", "-n", node.ns, "link", "add", ifname, "type", "veth", "peer", "name", port, "netns",
              segment.ns])
        _run(["ip", "-n", segment.ns, "link", "set", port, "master", segment.bridge, "up"])
        _run(["ip", "-n", node.ns, "link", "set", ifname, "up"])

    def _segment(self, ns, network, first_host, gateway=None):
        _run(["ip", "-n", ns, "link", "add", "br0", "type", "bridge"])
        _run(["ip", "-n", ns, "link", "set", "br0", "up"])
        seg = Segment(self, ns, "br0", network, first_host)
        if gateway:
            _run(["ip", "-n", ns, "addr", "add", "%s/%d" % (gateway, seg.network.prefixlen), "dev", "br0"])
            seg.gateway = gateway
        return seg

    def public(self, network="198.18.0.0/24"):
        """The public segment: a bridge alone in a namespace."""
        node = self._namespace(Node(self, "pub"))
        self.pub = self._segment(node.ns, network, 2)
        return self.pub

    def open_host(self, name, addrs=None, count=1):
        """A host on the public segment with `count` addresses (or those
        given); the first is the one its route prefers."""
        node = self._namespace(Node(self, name))
        self._link(node, self.pub, "eth0")
        addrs = list(addrs) if addrs else [self.pub.take() for _ in range(count)]
        for ip in addrs:
            _run(["ip", "-n", node.ns, "addr", "add", "%s/%d" % (ip, self.pub.network.prefixlen), "dev", "eth0"])
        # A broadcast needs a route; this one leads only onto the segment.
        _run(["ip", "-n", node.ns, "route", "add", "default", "dev", "eth0"])
        node.addrs = addrs
        return node

    def router(self, name, kind="cone", upstream=None, lan="10.0.1.0/24", udp_timeout=None):
        """A router between upstream (a segment; the public one by default)
        and an inside segment `lan` of its own, NAT and filters by kind."""
        if kind not in KINDS:
            raise ValueError("router kind %r, not one of %s" % (kind, KINDS))
        up = upstream or self.pub
        node = self._namespace(Node(self, name, kind))
        self._link(node, up, "wan")
        ip = up.take()
        _run(["ip", "-n", node.ns, "addr", "add", "%s/%d" % (ip, up.network.prefixlen), "dev", "wan"])
        node.addrs = [ip]
        if up.gateway:
            _run(["ip", "-n", node.ns, "route", "add", "default", "via", up.gateway])
        inside = ipaddress.ip_network(lan)
        node.lan = self._segment(node.ns, lan, 2, gateway=str(inside.network_address + 1))
        # The bridge is the router's inside interface; the rules call it "lan".
        _run(["ip", "-n", node.ns, "link", "set", "br0", "name", "lan"])
        node.lan.bridge = "lan"
        node.run("sysctl", "-qw", "net.ipv4.ip_forward=1")
        rules = _nft_rules(kind)
        if rules:
            node.run("nft", "-f", "-", input=rules)
        if udp_timeout:
            unreplied, stream = udp_timeout
            node.run("sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout=%d" % unreplied)
            node.run("sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout_stream=%d" % stream)
        return node

    def forward_udp(self, router, port, host, host_port=None):
        """A port forward on router: UDP to its outside address on port goes
        to host (on host_port, the same by default), as a user sets one up
        on a home router."""
        rules = """table ip forward_port {
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    iifname "wan" udp dport %d dnat to %s:%d
  }
}
""" % (port, host.ip, host_port or port)
        router.run("nft", "-f", "-", input=rules)
        # An accept in a chain of its own would not outvote the forward
        # filter's policy: the rule goes into that chain.
        router.run("nft", "add", "rule", "ip", "filter", "forward_filter", "ct", "status", "dnat", "accept")

    def host(self, name, router, ip=None):
        """A host on router's inside segment, its default route through it."""
        node = self._namespace(Node(self, name))
        self._link(node, router.lan, "eth0")
        ip = router.lan.take(ip)
        _run(["ip", "-n", node.ns, "addr", "add", "%s/%d" % (ip, router.lan.network.prefixlen), "dev", "eth0"])
        _run(["ip", "-n", node.ns, "route", "add", "default", "via", router.lan.gateway])
        node.addrs = [ip]
        return node

    def wait_links(self, timeout=5.0):
        """Waits until every veth and bridge port carries traffic (a bridge
        port starts in the listening state for a moment)."""
        end = time.time() + timeout
        for node in self.nodes:
            while time.time() < end:
                out = _run(["ip", "-n", node.ns, "-o", "link", "show"])
                if "state DOWN" not in out and "LOWERLAYERDOWN" not in out:
                    break
                time.sleep(0.05)

    def close(self):
        for node in reversed(self.nodes):
            subprocess.run(["ip", "netns", "delete", node.ns], stderr=subprocess.DEVNULL)
        self.nodes = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
