#!/usr/bin/env python3
"""Benchmark driver for tolv-connect: runs every scenario against the real daemon on loopback.

Started by bench/run, which builds the daemon and the sink first. Each scenario gets a fresh daemon
process whose configuration, watched directories and quarantine live under bench/work/runs/<name>;
uploads go to the benchmark's own sink on 127.0.0.1. Times are taken on the monotonic clock, which
the sink uses too, so a file's write and its arrival can be compared directly.
"""

import argparse
import datetime
import http.client
import json
import math
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
WORK = os.path.join(BENCH_DIR, "work")
DEBOUNCE_S = 2.0
TOKEN = "bench-token-5f1c"
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
MiB = 1024 * 1024


def now_ns():
    return time.monotonic_ns()


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---- the sink ------------------------------------------------------------------------------------


class Sink:
    def __init__(self, binary):
        self.proc = subprocess.Popen([binary, "--token", TOKEN], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"listening 127\.0\.0\.1:(\d+)", line)
        if not m:
            raise RuntimeError(f"sink did not start: {line!r}")
        self.port = int(m.group(1))

    def _call(self, method, path):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, path)
            resp = conn.getresponse()
            body = resp.read()
            if resp.status != 200:
                raise RuntimeError(f"sink {path}: {resp.status}")
            return body
        finally:
            conn.close()

    def reset(self, record=True):
        self._call("POST", f"/__reset?record={1 if record else 0}")

    def fail_for(self, ms):
        self._call("POST", f"/__fail?ms={ms}")

    def flap(self, down_ms, up_ms):
        self._call("POST", f"/__flap?down_ms={down_ms}&up_ms={up_ms}")

    def stats(self):
        return json.loads(self._call("GET", "/__stats"))

    def arrivals(self):
        out = []
        for line in self._call("GET", "/__arrivals").decode().splitlines():
            ns, status, size, conn, name = line.split(" ", 4)
            out.append({"ns": int(ns), "status": int(status), "bytes": int(size), "conn": int(conn), "name": name})
        return out

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


# ---- the daemon and what /proc says about it -----------------------------------------------------


def read_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.strip()
    return out


_WALL_MINUS_MONO = time.time_ns() - time.monotonic_ns()


def log_time_mono(text):
    """The log's RFC 3339 time (nanosecond fraction, zone offset) on this process's monotonic clock."""
    m = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d{1,9}))?(Z|[+-]\d\d:\d\d)", text)
    base = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    ns = int(base.timestamp()) * 1_000_000_000 + int((m.group(2) or "0").ljust(9, "0"))
    if m.group(3) != "Z":
        sign = 1 if m.group(3)[0] == "+" else -1
        ns -= sign * (int(m.group(3)[1:3]) * 3600 + int(m.group(3)[4:6]) * 60) * 1_000_000_000
    return ns - _WALL_MINUS_MONO


def kib(status, key):
    return int(status.get(key, "0 kB").split()[0])


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime of every thread, living or ended


def thread_cpu(pid):
    """User and system CPU seconds and voluntary switches of each living thread, by thread id."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            st = read_status(f"{pid}/task/{tid}")
        except FileNotFoundError:
            continue
        out[tid] = (int(fields[11]) / CLK_TCK, int(fields[12]) / CLK_TCK, int(st["voluntary_ctxt_switches"]))
    return out


def thread_cpu_delta(before, after):
    """Per thread over a scenario, busiest first: where the daemon's CPU time went."""
    rows = []
    for tid, (user, system, vol) in after.items():
        u0, s0, v0 = before.get(tid, (0.0, 0.0, 0))
        rows.append({"tid": int(tid), "user_s": round(user - u0, 3), "sys_s": round(system - s0, 3),
                     "voluntary_switches": vol - v0})
    return sorted(rows, key=lambda r: r["user_s"] + r["sys_s"], reverse=True)


def context_switches(pid):
    """Voluntary and involuntary switches summed over the living threads."""
    vol = invol = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            st = read_status(f"{pid}/task/{tid}")
        except FileNotFoundError:
            continue
        vol += int(st["voluntary_ctxt_switches"])
        invol += int(st["nonvoluntary_ctxt_switches"])
    return vol, invol


def rollup(pid):
    """Proportional and private set sizes in KiB (smaps_rollup): what the process costs beyond shared pages."""
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                out[parts[0].rstrip(":")] = int(parts[1])
    return {"pss_kib": out.get("Pss", 0), "uss_kib": out.get("Private_Clean", 0) + out.get("Private_Dirty", 0)}


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class NotifySocket(threading.Thread):
    """The service manager's end of sd_notify: a datagram socket the daemon is told about in
    NOTIFY_SOCKET, read in the background as systemd reads it, so the daemon runs as it does under
    its unit (status line, watchdog pings) and never blocks on a full socket."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.2)
        self.messages = 0
        self.stopped = threading.Event()

    def run(self):
        while not self.stopped.is_set():
            try:
                self.sock.recv(4096)
                self.messages += 1
            except OSError:
                pass

    def close(self):
        self.stopped.set()
        self.join()
        self.sock.close()


class Daemon:
    """One daemon process with its own configuration and directories under run_dir, run as under its
    systemd unit: a service manager listens (with a watchdog) and the node exporter's textfile
    directory exists, so the status line, the pings and the metrics file cost what they cost on a Pi."""

    def __init__(self, binary, run_dir, port, env_extra=None):
        self.run_dir = run_dir
        shutil.rmtree(run_dir, ignore_errors=True)
        self.pdf_dir = os.path.join(run_dir, "pdf")
        self.json_dir = os.path.join(run_dir, "json")
        self.quarantine_dir = os.path.join(run_dir, "quarantine")
        self.stage_dir = os.path.join(run_dir, "stage")
        for d in ("etc", "pdf", "json", "quarantine", "stage", "var/lib/prometheus/node-exporter"):
            os.makedirs(os.path.join(run_dir, d))
        cfg = {
            "api_key": TOKEN,
            "api_url": f"http://127.0.0.1:{port}",
            "pdf_dir": self.pdf_dir,
            "json_dir": self.json_dir,
            "quarantine_dir": self.quarantine_dir,
        }
        with open(os.path.join(run_dir, "etc", "xb-operation-tolv-connect.json"), "w") as f:
            json.dump(cfg, f, indent=2)
        os.chmod(os.path.join(run_dir, "etc", "xb-operation-tolv-connect.json"), 0o600)
        self.log_path = os.path.join(run_dir, "daemon.log")
        # The environment of a systemd service: no proxy variables, nothing inherited from this shell.
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8"}
        self.notify = NotifySocket(os.path.join(run_dir, "notify.sock"))
        self.notify.start()
        env.update({"NOTIFY_SOCKET": self.notify.path, "WATCHDOG_USEC": "30000000"})
        env.update(env_extra or {})
        self.binary = binary
        self.env = env
        self.proc = None

    def start(self, timeout=15):
        self.logf = open(self.log_path, "wb")
        self.proc = subprocess.Popen([self.binary, "daemon"], cwd=self.run_dir, env=self.env, stdout=self.logf,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.pid = self.proc.pid
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"daemon ended at start: {self.log_text()[-2000:]}")
            if "File watcher started" in self.log_text():
                return
            time.sleep(0.02)
        raise RuntimeError("daemon did not report its watcher within %ds" % timeout)

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def log_records(self):
        out = []
        for line in self.log_text().splitlines():
            try:
                out.append(json.loads(line))
            except ValueError:
                out.append({"msg": "(not JSON) " + line})
        return out

    def status(self):
        return read_status(self.pid)

    def timeline(self):
        """Per file: monotonic ns of its last "File event detected" and of its "Debouncer: event triggered"."""
        events, fired = {}, {}
        for r in self.log_records():
            msg = r.get("msg")
            if msg == "File event detected":
                events[os.path.basename(r["file"])] = log_time_mono(r["time"])
            elif msg == "Debouncer: event triggered":
                fired.setdefault(os.path.basename(r["file"]), log_time_mono(r["time"]))
        return events, fired

    def reset_peak_rss(self):
        # Writing 5 resets the kernel's high-water mark of the resident set (VmHWM) to the current size.
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")

    def stop(self, timeout=90):
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self.logf.close()
        self.notify.close()
        return code


class Sampler(threading.Thread):
    """Polls /proc for the daemon's threads, resident set and descriptors until stopped."""

    def __init__(self, pid, interval, series=False):
        super().__init__(daemon=True)
        self.pid, self.interval, self.keep_series = pid, interval, series
        self.peak_threads = 0
        self.peak_rss_kib = 0
        self.series = []  # (seconds since start, rss KiB, fds, threads)
        self._halt = threading.Event()

    def run(self):
        t0 = time.monotonic()
        while not self._halt.is_set():
            try:
                st = read_status(self.pid)
                self.peak_threads = max(self.peak_threads, int(st["Threads"]))
                rss = kib(st, "VmRSS")
                self.peak_rss_kib = max(self.peak_rss_kib, rss)
                if self.keep_series:
                    self.series.append((time.monotonic() - t0, rss, open_fds(self.pid), int(st["Threads"])))
            except (FileNotFoundError, ProcessLookupError):
                return
            self._halt.wait(self.interval)

    def stop(self):
        self._halt.set()
        self.join()


class Profiler:
    """perf record (--profile DIR) or a system-call count (--syscalls DIR) of the daemon during a burst."""

    def __init__(self, pid, out_dir, name, syscalls=False):
        self.proc = None
        if out_dir:
            os.makedirs(out_dir, exist_ok=True)
            if syscalls:
                cmd = ["perf", "trace", "-s", "-p", str(pid), "-o", os.path.join(out_dir, f"{name}.syscalls.txt")]
            else:
                cmd = ["perf", "record", "-F", "1999", "-g", "-p", str(pid), "-o",
                       os.path.join(out_dir, f"{name}.perf.data")]
            self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.3)

    def finish(self):
        if self.proc:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(timeout=30)


class ThreadCounter:
    """Counts threads and processes the daemon creates, exactly, with a perf tracepoint (if perf works)."""

    def __init__(self, pid, out_path):
        self.out_path = out_path
        self.proc = None
        if shutil.which("perf") is None:
            return
        self.proc = subprocess.Popen(
            ["perf", "stat", "-x", ",", "-o", out_path, "-e", "sched:sched_process_fork", "-p", str(pid)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.2)  # let perf attach before anything happens

    def finish(self):
        if self.proc is None:
            return None
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=10)
        try:
            with open(self.out_path) as f:
                for line in f:
                    parts = line.strip().split(",")
                    if len(parts) > 2 and parts[2] == "sched:sched_process_fork":
                        return int(parts[0]) if parts[0].isdigit() else None
        except FileNotFoundError:
            pass
        return None


# ---- files ---------------------------------------------------------------------------------------


def json_content(seq, size):
    head = '{"seq":%d,"pad":"' % seq
    tail = '"}\n'
    return (head + "x" * (size - len(head) - len(tail)) + tail).encode()


def pdf_content(seq, size):
    head = b"%PDF-1.4\n% bench " + str(seq).encode() + b"\n"
    tail = b"\n%%EOF\n"
    return head + os.urandom(size - len(head) - len(tail)) + tail


def stage_files(daemon, specs):
    """Writes files into the unwatched stage directory. specs: (kind, name, size). Returns the moves."""
    moves = []
    for seq, (kind, name, size) in enumerate(specs):
        data = json_content(seq, size) if kind == "json" else pdf_content(seq, size)
        src = os.path.join(daemon.stage_dir, name)
        with open(src, "wb") as f:
            f.write(data)
        dst = os.path.join(daemon.json_dir if kind == "json" else daemon.pdf_dir, name)
        moves.append((src, dst, name))
    return moves


def rename_all(moves):
    """Moves every staged file into its watched directory; returns {name: monotonic ns after its move}."""
    done = {}
    for src, dst, name in moves:
        os.rename(src, dst)
        done[name] = now_ns()
    return done


def wait_for_outcomes(sink, daemon, names, timeout, settle=0.5):
    """Waits until every name has arrived with 200 or sits in the quarantine, then a little longer."""
    want = set(names)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if sink.stats()["ok"] >= len(want):
            delivered = {a["name"] for a in sink.arrivals() if a["status"] == 200}
            if want <= delivered | quarantined(daemon):
                break
        elif os.listdir(daemon.quarantine_dir):
            delivered = {a["name"] for a in sink.arrivals() if a["status"] == 200}
            if want <= delivered | quarantined(daemon):
                break
        time.sleep(0.05)
    time.sleep(settle)  # late duplicates would show up here


def quarantined(daemon):
    return set(os.listdir(daemon.quarantine_dir))


def outcome(sink, daemon, names):
    """Delivery accounting for the expected names."""
    arrivals = sink.arrivals()
    with open(os.path.join(daemon.run_dir, "arrivals.txt"), "w") as f:  # for a closer look by hand
        f.writelines(f"{a['ns']} {a['status']} {a['bytes']} {a['conn']} {a['name']}\n" for a in arrivals)
    ok = [a for a in arrivals if a["status"] == 200]
    want = set(names)
    delivered = {a["name"] for a in ok} & want
    q = quarantined(daemon) & want
    return {
        "expected": len(want),
        "delivered": len(delivered),
        "quarantined": len(q - delivered),
        "lost": len(want - delivered - q),
        "duplicates": len(ok) - len({a["name"] for a in ok}),
        "unexpected": len({a["name"] for a in ok} - want),
        "refused_503": sum(1 for a in arrivals if a["status"] == 503),
        "other_status": sum(1 for a in arrivals if a["status"] not in (200, 503)),
        "connections": len({a["conn"] for a in arrivals}),
    }, arrivals


def log_counts(daemon):
    counts = {}
    for r in daemon.log_records():
        counts[r.get("msg", "")] = counts.get(r.get("msg", ""), 0) + 1
    return counts


def percentile(values, p):
    """Nearest-rank percentile."""
    s = sorted(values)
    return s[max(0, math.ceil(p / 100 * len(s)) - 1)]


# ---- scenarios -----------------------------------------------------------------------------------


class Bench:
    def __init__(self, args):
        self.args = args
        self.sink = Sink(args.sink)
        self.results = {}

    def daemon(self, name):
        extra = dict(kv.split("=", 1) for kv in self.args.daemon_env)
        return Daemon(self.args.daemon, os.path.join(WORK, "runs", name), self.sink.port, extra)

    def start_daemon(self, d, settle=1.0):
        self.sink.reset()
        d.start()
        time.sleep(settle)  # let start-up allocations and lazy set-up finish before the baseline

    def finish_daemon(self, d, res):
        code = d.stop()
        counts = log_counts(d)
        res["exit_status"] = code
        res["log"] = {k: counts.get(k, 0) for k in (
            "File event detected", "Debouncer: event triggered", "Upload finished", "Upload attempt failed",
            "Failed to upload file after multiple retries", "Upload cancelled", "Watcher error")}
        res["clean_shutdown"] = code == 0 and counts.get("All uploads finished. Exiting.", 0) == 1

    def burst(self, name, specs, body_kind):
        log(f"== {name}: {len(specs)} files")
        with open("/proc/sys/fs/inotify/max_queued_events") as f:
            if int(f.read()) < len(specs):
                raise RuntimeError("fs.inotify.max_queued_events is below the burst's size")
        d = self.daemon(name)
        moves = stage_files(d, specs)
        self.start_daemon(d)
        idle = d.status()
        cpu0 = cpu_seconds(d.pid)
        tcpu0 = thread_cpu(d.pid)
        d.reset_peak_rss()
        counter = ThreadCounter(d.pid, os.path.join(d.run_dir, "perf-threads.csv"))
        profiler = Profiler(d.pid, self.args.profile or self.args.syscalls, name, syscalls=bool(self.args.syscalls))
        sampler = Sampler(d.pid, 0.005)
        sampler.start()
        # The file system renames only some 20,000 files per second here, slower than the daemon
        # delivers; so the daemon is paused while the files go in, and the kernel queues the events,
        # and the burst reaches it at once.
        os.kill(d.pid, signal.SIGSTOP)
        renamed = rename_all(moves)
        os.kill(d.pid, signal.SIGCONT)
        wait_for_outcomes(self.sink, d, renamed.keys(), timeout=120)
        sampler.stop()
        profiler.finish()
        created = counter.finish()
        after = d.status()
        cpu1 = cpu_seconds(d.pid)
        threads = thread_cpu_delta(tcpu0, thread_cpu(d.pid))
        log("CPU by thread (user + system s, voluntary switches): " + "; ".join(
            f"{t['tid']}: {t['user_s']:.2f} + {t['sys_s']:.2f}, {t['voluntary_switches']}" for t in threads))
        res, arrivals = outcome(self.sink, d, renamed.keys())
        events, fired = d.timeline()
        res.update(self.timing(events, arrivals, fired))
        res.update({
            "body": body_kind,
            "idle_rss_kib": kib(idle, "VmRSS"),
            "peak_rss_kib": max(kib(after, "VmHWM"), sampler.peak_rss_kib),
            "rss_after_kib": kib(after, "VmRSS"),
            "idle_threads": int(idle["Threads"]),
            "peak_threads": max(sampler.peak_threads, int(after["Threads"])),
            "threads_created": created,
            "cpu_s": round(cpu1 - cpu0, 3),
            "cpu_by_thread": threads,
            "fds_after": open_fds(d.pid),
        })
        self.finish_daemon(d, res)
        self.attach_limit(res)
        self.results[name] = res
        return res

    @staticmethod
    def timing(events, arrivals, fired=None):
        """Drain time and delivery rate. events: name -> monotonic ns of the file's last event (the
        daemon's "File event detected" record, or the end of the write), so expiry = event + 2 s."""
        first_ok = {}
        for a in arrivals:
            if a["status"] == 200 and a["name"] in events and a["name"] not in first_ok:
                first_ok[a["name"]] = a["ns"]
        if not first_ok:
            return {"drain_s": None, "deliveries_per_s": None}
        first_expiry = min(events.values()) + DEBOUNCE_S * 1e9
        last_expiry = max(events.values()) + DEBOUNCE_S * 1e9
        last_arrival = max(first_ok.values())
        span = (last_arrival - first_expiry) / 1e9
        out = {
            "event_span_s": round((max(events.values()) - min(events.values())) / 1e9, 4),
            "drain_s": round((last_arrival - last_expiry) / 1e9, 4),
            "delivery_span_s": round(span, 4),
            "deliveries_per_s": round(len(first_ok) / span, 1) if span > 0 else None,
        }
        if fired:
            late = [(fired[n] - events[n]) / 1e6 - DEBOUNCE_S * 1000 for n in events if n in fired]
            if late:
                out["timer_late_ms_p50"] = round(percentile(late, 50), 2)
                out["timer_late_ms_max"] = round(max(late), 2)
        return out

    def burst_small(self):
        self.burst("burst-small", [("json", f"small-{i:05d}.json", 4096) for i in range(2000)], "json4k")

    def burst_10k(self):
        self.burst("burst-10k", [("json", f"tenk-{i:05d}.json", 1024) for i in range(10000)], "json1k")

    def burst_mixed(self):
        specs = []
        for i in range(500):
            specs.append(("pdf", f"mixed-{i:04d}.pdf", 256 * 1024))
            specs.append(("json", f"mixed-{i:04d}.json", 4096))
        self.burst("burst-mixed", specs, "mixed")

    def trickle(self):
        name = "trickle"
        log(f"== {name}: 50 files, one every 100 ms")
        d = self.daemon(name)
        self.start_daemon(d)
        cpu0 = cpu_seconds(d.pid)
        sampler = Sampler(d.pid, 0.01)
        sampler.start()
        written = {}
        next_at = time.monotonic()
        for i in range(50):
            fname = f"trickle-{i:03d}.json"
            with open(os.path.join(d.json_dir, fname), "wb") as f:
                f.write(json_content(i, 4096))
            written[fname] = now_ns()  # end of the write: the file is closed
            next_at += 0.1
            time.sleep(max(0.0, next_at - time.monotonic()))
        wait_for_outcomes(self.sink, d, written.keys(), timeout=60)
        sampler.stop()
        res, arrivals = outcome(self.sink, d, written.keys())
        res.update(self.timing(written, arrivals))
        events, fired = d.timeline()
        added, seen, late, send = [], [], [], []
        for a in arrivals:
            n = a["name"]
            if a["status"] == 200 and n in written:
                added.append((a["ns"] - written[n]) / 1e6 - DEBOUNCE_S * 1000)
                if n in events and n in fired:
                    seen.append((events[n] - written[n]) / 1e6)
                    late.append((fired[n] - events[n]) / 1e6 - DEBOUNCE_S * 1000)
                    send.append((a["ns"] - fired[n]) / 1e6)
        for key, values in (("event_ms", seen), ("timer_late_ms", late), ("send_ms", send)):
            if values:
                res[f"{key}_p50"] = round(percentile(values, 50), 2)
                res[f"{key}_p99"] = round(percentile(values, 99), 2)
        res.update({
            "added_latency_ms_p50": round(percentile(added, 50), 2) if added else None,
            "added_latency_ms_p99": round(percentile(added, 99), 2) if added else None,
            "added_latency_ms_max": round(max(added), 2) if added else None,
            "added_latency_ms_min": round(min(added), 2) if added else None,
            "peak_rss_kib": sampler.peak_rss_kib,
            "peak_threads": sampler.peak_threads,
            "cpu_s": round(cpu_seconds(d.pid) - cpu0, 3),
        })
        self.finish_daemon(d, res)
        self.results[name] = res

    def outage(self):
        name = "outage"
        log(f"== {name}: 200 files, the sink answers 503 for the first 3 s")
        d = self.daemon(name)
        moves = stage_files(d, [("json", f"outage-{i:04d}.json", 4096) for i in range(200)])
        self.start_daemon(d)
        cpu0 = cpu_seconds(d.pid)
        sampler = Sampler(d.pid, 0.01)
        sampler.start()
        self.sink.fail_for(3000)
        renamed = rename_all(moves)
        wait_for_outcomes(self.sink, d, renamed.keys(), timeout=90, settle=1.0)
        sampler.stop()
        res, arrivals = outcome(self.sink, d, renamed.keys())
        res.update(self.timing(d.timeline()[0], arrivals))
        res.update({
            "peak_rss_kib": sampler.peak_rss_kib,
            "peak_threads": sampler.peak_threads,
            "cpu_s": round(cpu_seconds(d.pid) - cpu0, 3),
        })
        self.finish_daemon(d, res)
        # Every 503 is one failed attempt, logged once; nothing else fails here.
        res["attempts_match_log"] = res["refused_503"] == res["log"]["Upload attempt failed"]
        self.results[name] = res

    def restart(self, files=2000, rate=200):
        """Files arrive steadily; the daemon is killed (SIGKILL, as a power cut or an OOM kill would) halfway
        through and started again at once, while files keep arriving."""
        name = "restart"
        log(f"== {name}: {files} files at {rate}/s, SIGKILL at the middle, then a new start")
        d = self.daemon(name)
        moves = stage_files(d, [("json", f"restart-{i:05d}.json", 4096) for i in range(files)])
        self.start_daemon(d)
        renamed = {}
        half = threading.Event()

        def producer():
            t0 = time.monotonic()
            for i, (src, dst, fname) in enumerate(moves):
                delay = t0 + i / rate - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                os.rename(src, dst)
                renamed[fname] = now_ns()
                if i + 1 == files // 2:
                    half.set()

        writer = threading.Thread(target=producer)
        writer.start()
        half.wait()
        killed_ns = now_ns()
        d.proc.kill()
        d.proc.wait()
        d.logf.close()
        before_kill = self.sink.arrivals()
        first_log = d.log_records()
        d.log_path = os.path.join(d.run_dir, "daemon-after-kill.log")
        d.start()
        started_ns = now_ns()
        writer.join()
        wait_for_outcomes(self.sink, d, renamed.keys(), timeout=120, settle=3.0)
        res, arrivals = outcome(self.sink, d, renamed.keys())
        ok_before = [a for a in before_kill if a["status"] == 200]
        last_write_ns = max(renamed.values())
        delivered_at = {}
        for a in arrivals:
            if a["status"] == 200:
                delivered_at.setdefault(a["name"], a["ns"])
        done_ns = max(delivered_at.values()) if delivered_at else None
        res.update({
            "files_before_kill": len(ok_before),
            "events_before_kill": sum(1 for r in first_log if r.get("msg") == "File event detected"),
            "arrived_last_100ms_before_kill": sum(1 for a in ok_before if killed_ns - a["ns"] <= 100_000_000),
            "restart_to_watching_s": round((started_ns - killed_ns) / 1e9, 3),
            "resumed": log_counts(d).get("Resuming upload of file left from an earlier run", 0),
            # From the moment the daemon watched again, or the last file was written if that came later,
            # until the last file had arrived.
            "catch_up_s": round((done_ns - max(started_ns, last_write_ns)) / 1e9, 3) if done_ns else None,
        })
        self.finish_daemon(d, res)
        self.results[name] = res

    def large(self, size=2048 * MiB, small_files=40, small_every=0.05):
        """One real 2 GiB file (written beforehand, then renamed in) while small files trickle in: the
        daemon's memory, the big file's throughput against the curl program posting the same file to
        the same sink, and what the big one costs the small ones in latency."""
        name = "large"
        log(f"== {name}: one {size // MiB} MiB file, {small_files} small files one every {small_every * 1000:.0f} ms")
        d = self.daemon(name)
        big = "large.pdf"
        staged = os.path.join(d.stage_dir, big)
        block = os.urandom(4 * MiB)
        with open(staged, "wb") as f:
            for _ in range(size // len(block)):
                f.write(block)
            f.write(block[:size % len(block)])
        curl_s = self.curl_post(staged, big)
        self.start_daemon(d)
        idle = d.status()
        cpu0 = cpu_seconds(d.pid)
        d.reset_peak_rss()
        sampler = Sampler(d.pid, 0.01)
        sampler.start()
        renamed_ns = now_ns()
        os.rename(staged, os.path.join(d.pdf_dir, big))
        # The small files are written from the rename on, so they settle one after another from the
        # moment the big one starts to go out.
        written = {}
        next_at = time.monotonic()
        for i in range(small_files):
            fname = f"large-small-{i:03d}.json"
            with open(os.path.join(d.json_dir, fname), "wb") as f:
                f.write(json_content(i, 4096))
            written[fname] = now_ns()
            next_at += small_every
            time.sleep(max(0.0, next_at - time.monotonic()))
        wait_for_outcomes(self.sink, d, list(written) + [big], timeout=300, settle=0.5)
        sampler.stop()
        after = d.status()
        res, arrivals = outcome(self.sink, d, list(written) + [big])
        events, fired = d.timeline()
        big_arrival = next((a for a in arrivals if a["name"] == big and a["status"] == 200), None)
        send_s = None
        if big_arrival and big in fired:
            send_s = (big_arrival["ns"] - fired[big]) / 1e9
        added, during = [], 0
        for a in arrivals:
            n = a["name"]
            if a["status"] == 200 and n in written:
                added.append((a["ns"] - written[n]) / 1e6 - DEBOUNCE_S * 1000)
                if big_arrival and n in fired and fired[n] < big_arrival["ns"]:
                    during += 1
        res.update({
            "size_mib": size // MiB,
            "idle_rss_kib": kib(idle, "VmRSS"),
            "peak_rss_kib": max(kib(after, "VmHWM"), sampler.peak_rss_kib),
            "peak_over_idle_kib": max(kib(after, "VmHWM"), sampler.peak_rss_kib) - kib(idle, "VmRSS"),
            "daemon_send_s": round(send_s, 3) if send_s else None,
            "daemon_mib_per_s": round(size / MiB / send_s, 1) if send_s else None,
            "curl_s": round(curl_s, 3) if curl_s else None,
            "curl_mib_per_s": round(size / MiB / curl_s, 1) if curl_s else None,
            "throughput_vs_curl": round(curl_s / send_s, 3) if send_s and curl_s else None,
            "small_settled_while_large_sent": during,
            "small_added_latency_ms_p50": round(percentile(added, 50), 2) if added else None,
            "small_added_latency_ms_p99": round(percentile(added, 99), 2) if added else None,
            "small_added_latency_ms_max": round(max(added), 2) if added else None,
            "peak_threads": sampler.peak_threads,
            "cpu_s": round(cpu_seconds(d.pid) - cpu0, 3),
            "rename_to_fired_s": round((fired[big] - renamed_ns) / 1e9, 3) if big in fired else None,
        })
        self.finish_daemon(d, res)
        self.results[name] = res

    def curl_post(self, path, fname, runs=2):
        """Seconds the curl program takes to post the file to the sink as the daemon would (best of runs)."""
        best = None
        for _ in range(runs):
            self.sink.reset(record=False)
            out = subprocess.run(
                ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "-H", f"Authorization: Bearer {TOKEN}",
                 "-H", "Expect:", "-F", f"file=@{path};filename={fname};type=application/octet-stream",
                 f"http://127.0.0.1:{self.sink.port}/api"], capture_output=True, text=True, check=True).stdout
            code, seconds = out.split()
            if code != "200":
                raise RuntimeError(f"curl's post was refused by the sink: {code}")
            best = float(seconds) if best is None else min(best, float(seconds))
        return best

    def idle(self, window=10.0):
        name = "idle"
        log(f"== {name}: {window:.0f} s without files")
        d = self.daemon(name)
        self.start_daemon(d, settle=2.0)
        counter = ThreadCounter(d.pid, os.path.join(d.run_dir, "perf-threads.csv"))
        v0, n0 = context_switches(d.pid)
        cpu0 = cpu_seconds(d.pid)
        t0 = time.monotonic()
        time.sleep(window)
        v1, n1 = context_switches(d.pid)
        elapsed = time.monotonic() - t0
        cpu1 = cpu_seconds(d.pid)
        created = counter.finish()
        st = d.status()
        res = {
            "window_s": round(elapsed, 2),
            "rss_kib": kib(st, "VmRSS"),
            "rss_anon_kib": kib(st, "RssAnon"),
            "rss_file_kib": kib(st, "RssFile"),
            **rollup(d.pid),
            "vm_size_kib": kib(st, "VmSize"),
            "threads": int(st["Threads"]),
            "threads_created": created,
            "fds": open_fds(d.pid),
            "wakeups_per_s": round((v1 - v0) / elapsed, 2),
            "involuntary_switches_per_s": round((n1 - n0) / elapsed, 2),
            "cpu_s": round(cpu1 - cpu0, 3),
            "top_mappings_kib": top_mappings(d.pid),
        }
        self.finish_daemon(d, res)
        self.results[name] = res

    def soak(self, seconds):
        name = "soak"
        rate = 10  # files per second, alternating JSON 4 KiB and PDF 64 KiB
        log(f"== {name}: {seconds} s of {rate} files/s, the sink flapping 2 s 503 / 3 s 200")
        d = self.daemon(name)
        self.start_daemon(d)
        cpu0 = cpu_seconds(d.pid)
        sampler = Sampler(d.pid, 1.0, series=True)
        sampler.start()
        self.sink.flap(2000, 3000)
        written = {}
        next_at = time.monotonic()
        end = next_at + seconds
        i = 0
        while time.monotonic() < end:
            if i % 2 == 0:
                fname, data, dirname = f"soak-{i:06d}.json", json_content(i, 4096), d.json_dir
            else:
                fname, data, dirname = f"soak-{i:06d}.pdf", pdf_content(i, 64 * 1024), d.pdf_dir
            with open(os.path.join(dirname, fname), "wb") as f:
                f.write(data)
            written[fname] = now_ns()
            i += 1
            next_at += 1.0 / rate
            time.sleep(max(0.0, next_at - time.monotonic()))
        sampler.stop()
        self.sink.flap(0, 0)
        # A file may still be in its back-off: up to 31 s of sleeps before its last attempt.
        wait_for_outcomes(self.sink, d, written.keys(), timeout=90, settle=1.0)
        res, arrivals = outcome(self.sink, d, written.keys())
        warm = min(60.0, seconds * 0.2)
        steady = [s for s in sampler.series if s[0] >= warm]
        res.update({
            "seconds": seconds,
            "files_per_s": rate,
            "warmup_s": warm,
            "rss_kib_first": steady[0][1] if steady else None,
            "rss_kib_last": steady[-1][1] if steady else None,
            "rss_kib_max": max(s[1] for s in steady) if steady else None,
            "rss_slope_kib_per_min": round(slope([(s[0], s[1]) for s in steady]) * 60, 2) if steady else None,
            "fds_first": steady[0][2] if steady else None,
            "fds_last": steady[-1][2] if steady else None,
            "fds_max": max(s[2] for s in steady) if steady else None,
            "fds_slope_per_min": round(slope([(s[0], s[2]) for s in steady]) * 60, 3) if steady else None,
            "threads_max": max(s[3] for s in sampler.series) if sampler.series else None,
            "cpu_s": round(cpu_seconds(d.pid) - cpu0, 3),
        })
        self.finish_daemon(d, res)
        res["series"] = [[round(s[0], 1), s[1], s[2], s[3]] for s in sampler.series]
        self.results[name] = res

    # ---- the sink's own limit, with wrk ----

    def sink_limit(self, body_kind, connections, seconds=3):
        boundary = "0123456789abcdef" * 3 + "0123456789ab"  # 60 hex digits, as the daemon makes them
        paths = []
        kinds = {"json4k": [("json", 4096)], "json1k": [("json", 1024)], "mixed": [("pdf", 262144), ("json", 4096)]}
        for n, (kind, size) in enumerate(kinds[body_kind]):
            content = json_content(n, size) if kind == "json" else pdf_content(n, size)
            body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"wrk-{n}.{kind}\"\r\n"
                    "Content-Type: application/octet-stream\r\n\r\n").encode() + content + \
                   f"\r\n--{boundary}--\r\n".encode()
            path = os.path.join(WORK, f"wrk-body-{body_kind}-{n}.bin")
            with open(path, "wb") as f:
                f.write(body)
            paths.append(path)
        self.sink.reset(record=False)
        env = dict(os.environ, SINK_TOKEN=TOKEN, SINK_BOUNDARY=boundary, SINK_BODIES=":".join(paths))
        out = subprocess.run(["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "-s",
                              os.path.join(BENCH_DIR, "post.lua"), f"http://127.0.0.1:{self.sink.port}/api"],
                             env=env, capture_output=True, text=True, check=True).stdout
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        stats = self.sink.stats()
        if stats["ok"] == 0 or stats["unauthorized"] or stats["bad"] or "Non-2xx" in out:
            raise RuntimeError(f"wrk run was not accepted by the sink: {stats} {out}")
        return round(rps, 1)

    def attach_limit(self, res):
        """Measures the sink's limit right after the scenario, so both see the same machine."""
        if not res.get("deliveries_per_s"):
            return
        conns = max(1, res["connections"])
        log(f"== sink limit: {res['body']} bodies over {conns} connections (wrk)")
        res["sink_limit_per_s"] = self.sink_limit(res["body"], conns)
        res["ratio_to_sink"] = round(res["deliveries_per_s"] / res["sink_limit_per_s"], 3)


def slope(points):
    """Least-squares slope of (x, y) points."""
    if len(points) < 2:
        return 0.0
    mx = statistics.fmean(p[0] for p in points)
    my = statistics.fmean(p[1] for p in points)
    den = sum((p[0] - mx) ** 2 for p in points)
    return sum((p[0] - mx) * (p[1] - my) for p in points) / den if den else 0.0


def top_mappings(pid, n=12):
    """Resident KiB per mapped file (and the anonymous sum), largest first."""
    sizes = {}
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                parts = line.split()
                current = parts[5] if len(parts) > 5 else "[anon]"
                current = os.path.basename(current) if current.startswith("/") else current
            elif line.startswith("Rss:"):
                sizes[current] = sizes.get(current, 0) + int(line.split()[1])
    return dict(sorted(sizes.items(), key=lambda kv: -kv[1])[:n])


# ---- targets and report --------------------------------------------------------------------------


def targets(r):
    """Each target: (text, measured, met)."""
    out = []
    for name in ("burst-small", "burst-10k"):
        res = r.get(name)
        if res:
            exact = res["delivered"] == res["expected"] and res["duplicates"] == 0 and res["lost"] == 0
            out.append((f"{name}: every file delivered exactly once",
                        f"{res['delivered']}/{res['expected']}, {res['duplicates']} duplicates", exact))
            if "ratio_to_sink" in res:
                out.append((f"{name}: deliveries/s at least a quarter of the sink's limit",
                            f"{res['deliveries_per_s']:.0f}/s = {res['ratio_to_sink']:.2f} of "
                            f"{res['sink_limit_per_s']:.0f}/s", res["ratio_to_sink"] >= 0.25))
    idle, tenk = r.get("idle"), r.get("burst-10k")
    if idle and tenk:
        out.append(("threads the same at idle and at the peak of burst-10k",
                    f"{idle['threads']} idle, {tenk['peak_threads']} peak"
                    + (f", {tenk['threads_created']} created" if tenk.get("threads_created") is not None else ""),
                    idle["threads"] == tenk["peak_threads"] and not tenk.get("threads_created")))
    if tenk:
        grow = (tenk["peak_rss_kib"] - tenk["idle_rss_kib"]) / 1024
        out.append(("burst-10k peak RSS at most idle RSS + 16 MiB",
                    f"{tenk['peak_rss_kib'] / 1024:.1f} MiB peak, +{grow:.1f} MiB", grow <= 16))
    if idle:
        out.append(("idle anonymous memory at most 2 MiB (the rest of RSS is shared library pages)",
                    f"{idle['rss_anon_kib'] / 1024:.2f} MiB anon of {idle['rss_kib'] / 1024:.2f} MiB RSS",
                    idle["rss_anon_kib"] <= 2048))
        out.append(("idle wake-ups below 1 per second", f"{idle['wakeups_per_s']:.2f}/s", idle["wakeups_per_s"] < 1))
    tr = r.get("trickle")
    if tr and tr.get("added_latency_ms_p99") is not None:
        out.append(("trickle: p99 latency beyond the debounce at most 5 ms",
                    f"{tr['added_latency_ms_p99']:.2f} ms", tr["added_latency_ms_p99"] <= 5))
    bs = r.get("burst-small")
    if bs:
        out.append(("burst-small: CPU time at most 0.5 s", f"{bs['cpu_s']:.2f} s", bs["cpu_s"] <= 0.5))
    ot = r.get("outage")
    if ot:
        out.append(("outage: every file delivered or quarantined, no duplicates",
                    f"{ot['delivered']} delivered, {ot['quarantined']} quarantined, {ot['lost']} lost, "
                    f"{ot['duplicates']} duplicates", ot["lost"] == 0 and ot["duplicates"] == 0))
    rs = r.get("restart")
    if rs:
        out.append(("restart: every file delivered after a SIGKILL halfway",
                    f"{rs['delivered']}/{rs['expected']}, {rs['lost']} lost", rs["lost"] == 0 and rs["quarantined"] == 0))
        out.append(("restart: duplicates at most the requests in flight at the kill (4 per host)",
                    f"{rs['duplicates']} duplicates", rs["duplicates"] <= 4))
    lg = r.get("large")
    if lg:
        out.append(("large: peak RSS at most idle + 8 MiB while the big file goes out",
                    f"+{lg['peak_over_idle_kib'] / 1024:.1f} MiB", lg["peak_over_idle_kib"] <= 8192))
        out.append(("large: big-file throughput at least 0.8 of the curl program's",
                    f"{fmt(lg['daemon_mib_per_s'], '{:.0f}')} MiB/s vs {fmt(lg['curl_mib_per_s'], '{:.0f}')} MiB/s = "
                    f"{fmt(lg['throughput_vs_curl'], '{:.2f}')}",
                    lg["throughput_vs_curl"] is not None and lg["throughput_vs_curl"] >= 0.8))
        out.append(("large: small files' p99 added latency at most 50 ms",
                    f"{fmt(lg['small_added_latency_ms_p99'], '{:.2f}')} ms "
                    f"({lg['small_settled_while_large_sent']} settled while it was sent)",
                    lg["small_added_latency_ms_p99"] is not None and lg["small_added_latency_ms_p99"] <= 50))
    sk = r.get("soak")
    if sk:
        out.append(("soak: every file delivered or quarantined",
                    f"{sk['delivered']} delivered, {sk['quarantined']} quarantined, {sk['lost']} lost",
                    sk["lost"] == 0 and sk["duplicates"] == 0))
        out.append(("soak: RSS and descriptors flat after warm-up",
                    f"{sk['rss_slope_kib_per_min']:+.1f} KiB/min, {sk['fds_slope_per_min']:+.2f} fds/min",
                    abs(sk["rss_slope_kib_per_min"]) < 64 and abs(sk["fds_slope_per_min"]) < 0.5))
    return out


def fmt(v, pattern="{}", none="–"):
    return none if v is None else pattern.format(v)


def markdown(meta, r):
    lines = [f"Run {meta['started']} on {meta['cpu']} ({meta['cores']} cores), Linux {meta['kernel']}, "
             f"commit {meta['commit']}, {meta['build']}; load average {meta['loadavg_at_start']} at the start, "
             f"{meta['loadavg_at_end']} at the end.", ""]
    lines += ["| scenario | delivered/expected | dup | lost | drain s | deliveries/s | sink limit/s (conns) "
              "| ratio | peak RSS MiB | threads idle/peak | CPU s | notes |",
              "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for name in ("burst-small", "burst-10k", "burst-mixed", "trickle", "outage", "restart", "large", "soak"):
        res = r.get(name)
        if not res:
            continue
        notes = []
        if name == "trickle":
            notes.append(f"added latency p50 {fmt(res['added_latency_ms_p50'], '{:.2f}')} ms, "
                         f"p99 {fmt(res['added_latency_ms_p99'], '{:.2f}')} ms (p99 of its parts: event seen "
                         f"{fmt(res.get('event_ms_p99'), '{:.2f}')}, timer late {fmt(res.get('timer_late_ms_p99'), '{:.2f}')}, "
                         f"sent {fmt(res.get('send_ms_p99'), '{:.2f}')} ms)")
        if name == "restart":
            notes.append(f"killed after {res['files_before_kill']} delivered; watching again "
                         f"{res['restart_to_watching_s']:.2f} s after the kill, {res['resumed']} resumed; "
                         f"caught up {fmt(res['catch_up_s'], '{:.2f}')} s after the last file")
        if name == "large":
            notes.append(f"{res['size_mib']} MiB in {fmt(res['daemon_send_s'], '{:.2f}')} s "
                         f"({fmt(res['daemon_mib_per_s'], '{:.0f}')} MiB/s; curl {fmt(res['curl_mib_per_s'], '{:.0f}')} MiB/s); "
                         f"peak RSS +{res['peak_over_idle_kib'] / 1024:.1f} MiB over idle; small files p99 "
                         f"{fmt(res['small_added_latency_ms_p99'], '{:.2f}')} ms added")
        if name in ("outage", "soak"):
            notes.append(f"{res['refused_503']} × 503, {res['quarantined']} quarantined")
        if name == "soak":
            notes.append(f"RSS {res['rss_slope_kib_per_min']:+.1f} KiB/min, fds {res['fds_slope_per_min']:+.2f}/min "
                         f"after {res['warmup_s']:.0f} s")
        if res.get("threads_created"):
            notes.append(f"{res['threads_created']} threads created")
        if not res.get("clean_shutdown", True):
            notes.append("unclean shutdown")
        peak_rss = res.get("peak_rss_kib") or res.get("rss_kib_max")
        threads = (f"{res['idle_threads']}/{res['peak_threads']}" if "idle_threads" in res
                   else f"{res.get('peak_threads', res.get('threads_max'))}")
        limit = (f"{res['sink_limit_per_s']:.0f} ({res['connections']})" if "sink_limit_per_s" in res else "–")
        lines.append("| " + " | ".join([
            name, f"{res['delivered']}/{res['expected']}", str(res["duplicates"]), str(res["lost"]),
            fmt(res.get("drain_s"), "{:.3f}"), fmt(res.get("deliveries_per_s"), "{:.0f}"), limit,
            fmt(res.get("ratio_to_sink"), "{:.2f}"), fmt(peak_rss and peak_rss / 1024, "{:.1f}"), threads,
            fmt(res.get("cpu_s"), "{:.2f}"), "; ".join(notes)]) + " |")
    idle = r.get("idle")
    if idle:
        lines += ["", "| idle | RSS MiB | anon KiB | file KiB | PSS KiB | USS KiB | threads | fds | wake-ups/s "
                  "| CPU s over window |",
                  "|---|---|---|---|---|---|---|---|---|---|",
                  f"| {idle['window_s']:.0f} s | {idle['rss_kib'] / 1024:.2f} | {idle['rss_anon_kib']} | "
                  f"{idle['rss_file_kib']} | {idle['pss_kib']} | {idle['uss_kib']} | {idle['threads']} | "
                  f"{idle['fds']} | {idle['wakeups_per_s']:.2f} | {idle['cpu_s']:.2f} |"]
    lines += ["", "| target | measured | met |", "|---|---|---|"]
    for text, measured, met in targets(r):
        lines.append(f"| {text} | {measured} | {'yes' if met else '**no**'} |")
    return "\n".join(lines) + "\n"


def machine_meta(args):
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip() or "unknown"
    dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--", "src"], capture_output=True,
                           text=True).stdout.strip()
    return {
        "started": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "cpu": cpu,
        "cores": os.cpu_count(),
        "kernel": platform.release(),
        "commit": commit + ("+dirty" if dirty else ""),
        "build": args.build_desc,
        "loadavg_at_start": loadavg(),
    }


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


SCENARIOS = ["idle", "trickle", "burst-small", "burst-10k", "burst-mixed", "outage", "restart", "large", "soak"]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--daemon", required=True, help="the daemon executable (config path relative)")
    ap.add_argument("--sink", required=True)
    ap.add_argument("--build-desc", default="Release")
    ap.add_argument("--soak-seconds", type=int, default=600)
    ap.add_argument("--only", default="", help="comma-separated scenarios (default: all)")
    ap.add_argument("--results", default=os.path.join(BENCH_DIR, "results"))
    ap.add_argument("--daemon-env", action="append", default=[], metavar="KEY=VALUE",
                    help="an extra environment variable for the daemon (for experiments)")
    ap.add_argument("--profile", metavar="DIR", help="perf record each burst into DIR/<scenario>.perf.data")
    ap.add_argument("--syscalls", metavar="DIR",
                    help="count each burst's system calls by thread (perf trace -s) into DIR/<scenario>.syscalls.txt")
    ap.add_argument("--no-readme", action="store_true", help="do not put the table into bench/README.md")
    args = ap.parse_args()
    chosen = [s for s in args.only.split(",") if s] or SCENARIOS
    for s in chosen:
        if s not in SCENARIOS:
            ap.error(f"unknown scenario {s}; known: {', '.join(SCENARIOS)}")
    if args.soak_seconds <= 0 and "soak" in chosen:
        chosen.remove("soak")

    meta = machine_meta(args)
    bench = Bench(args)
    runners = {
        "idle": bench.idle, "trickle": bench.trickle, "burst-small": bench.burst_small,
        "burst-10k": bench.burst_10k, "burst-mixed": bench.burst_mixed, "outage": bench.outage,
        "restart": bench.restart, "large": bench.large,
        "soak": lambda: bench.soak(args.soak_seconds),
    }
    try:
        for s in chosen:
            runners[s]()
    finally:
        bench.sink.close()

    meta["loadavg_at_end"] = loadavg()
    r = bench.results
    table = markdown(meta, r)
    print(table)
    os.makedirs(args.results, exist_ok=True)
    stamp = meta["started"].replace(":", "").replace("-", "")
    with open(os.path.join(args.results, f"{stamp}.json"), "w") as f:
        json.dump({"meta": meta, "scenarios": r,
                   "targets": [{"target": t, "measured": m, "met": ok} for t, m, ok in targets(r)]}, f, indent=1)
    with open(os.path.join(args.results, f"{stamp}.md"), "w") as f:
        f.write(table)
    if not args.no_readme and chosen == SCENARIOS:
        update_readme(table)
    log(f"results: {os.path.join(args.results, stamp)}.{{json,md}}")


def update_readme(table):
    path = os.path.join(BENCH_DIR, "README.md")
    with open(path) as f:
        text = f.read()
    begin, end = "<!-- results:begin -->\n", "<!-- results:end -->"
    i, j = text.find(begin), text.find(end)
    if i < 0 or j < 0:
        return
    with open(path, "w") as f:
        f.write(text[:i + len(begin)] + table + text[j:])


if __name__ == "__main__":
    main()
