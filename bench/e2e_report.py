"""Turns the figures of one bench/e2e run into REPORT.md and report.png.

usage: e2e_report.py RESULTS OUT_DIR MACHINE DURATION BIG_MIB UPLOAD_MIB SLOW_STREAMS

RESULTS holds "name value" lines. Ratios are relative performance, so 1.0
means as good as the other path whichever way the unit points: rates are
tunnel / other, latencies are other / tunnel.
"""
import datetime
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

PATHS = ("direct", "relay", "tunnel")


def load(path):
    figures = {}
    with open(path) as f:
        for line in f:
            name, value = line.split()
            figures[name] = float(value)
    return figures


def comparisons(fig):
    """Rows measured on all three paths: (label, unit, key, higher_is_better)."""
    rows = []
    for c in (1, 10, 100):
        rows += [
            (f"1 KiB x {c}: requests/s", "req/s", f"small_c{c}_rps", True),
            (f"1 KiB x {c}: p50 latency", "ms", f"small_c{c}_p50_ms", False),
            (f"1 KiB x {c}: p99 latency", "ms", f"small_c{c}_p99_ms", False),
        ]
    rows += [
        ("download", "MB/s", "download_mbps", True),
        ("upload", "MB/s", "upload_mbps", True),
    ]
    table = []
    for label, unit, key, higher in rows:
        values = {p: fig[f"{key}_{p}"] for p in PATHS}

        def rel(other):
            a, b = (values["tunnel"], values[other]) if higher else (values[other], values["tunnel"])
            return a / b if b else float("nan")

        table.append((label, unit, values, rel("direct"), rel("relay")))
    return table


def number(v):
    return f"{v:,.0f}" if v >= 100 else f"{v:.2f}" if v < 10 else f"{v:.1f}"


def write_markdown(out, fig, table, machine, duration, big_mib, upload_mib, slow, rounds):
    added = fig["small_c1_p50_ms_tunnel"] - fig["small_c1_p50_ms_direct"]
    idle = fig["lanbeam_idle_rss_kib"] / 1024
    idle_tls = fig["lanbeam_idle_tls_rss_kib"] / 1024
    held = fig["lanbeam_slow_rss_kib"] / 1024
    worst = min(r[4] for r in table)
    lines = [
        "# End-to-end benchmark",
        "",
        f"Run {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC on {machine}.",
        "Everything runs on this one machine over loopback: load generator (wrk, curl), local app",
        "(nginx), relay (socat) and the tunnel (lanbeam-server + lanbeam) share its cores, so only the",
        "ratios, measured side by side in one run, carry meaning; absolute figures vary between runs.",
        "",
        "Paths: **direct** = client to nginx; **relay** = client to socat to nginx (one plain hop; socat",
        "forks a process per connection and sets no-delay on both sides);",
        "**tunnel** = client to lanbeam-server, over one WebSocket to lanbeam, to nginx.",
        "Ratios are relative performance of the tunnel (1.0 = as good; rates tunnel/other, latencies",
        "other/tunnel): tunnel/relay >= 0.5 is the target, 0.8 the goal.",
        "",
        "![tunnel relative to direct and relay](report.png)",
        "",
        "| workload | unit | direct | relay | tunnel | tunnel/direct | tunnel/relay |",
        "|---|---|---:|---:|---:|---:|---:|",
    ]
    for label, unit, v, rd, rr in table:
        lines.append(f"| {label} | {unit} | {number(v['direct'])} | {number(v['relay'])} | "
                     f"{number(v['tunnel'])} | {rd:.2f} | {rr:.2f} |")
    lines += [
        "",
        "| tunnel only | figure | target |",
        "|---|---:|---|",
        f"| added p50 latency, 1 connection (tunnel - direct) | {added:.3f} ms | < 0.3 ms "
        f"({'met' if added < 0.3 else 'not met'}) |",
        f"| lanbeam RSS idle | {idle:.1f} MB | < 8 MB ({'met' if idle < 8 else 'not met'}) |",
        f"| of which private (RssAnon) | {fig['lanbeam_idle_anon_kib'] / 1024:.1f} MB | |",
        f"| lanbeam RSS idle, over TLS (wss) | {idle_tls:.1f} MB | < 8 MB "
        f"({'met' if idle_tls < 8 else 'not met'}) |",
        f"| lanbeam RSS with {slow:,} slow streams open | {held:.1f} MB | < 24 MB "
        f"({'met' if held < 24 else 'not met'}) |",
        f"| of which private (RssAnon) | {fig['lanbeam_slow_anon_kib'] / 1024:.1f} MB | |",
        f"| lanbeam RSS after the bulk transfers | {fig['lanbeam_busy_rss_kib'] / 1024:.1f} MB | |",
        f"| lanbeam CPU per GiB downloaded | {fig['lanbeam_cpu_s_per_gib']:.2f} s | |",
        f"| lanbeam-server CPU per GiB downloaded | {fig['server_cpu_s_per_gib']:.2f} s | |",
        "",
        f"Worst tunnel/relay ratio: {worst:.2f} (target 0.5, goal 0.8).",
        "",
        "## Workloads",
        "",
        f"- 1 KiB file with 1, 10 and 100 keep-alive connections: `wrk -t1 -cN -d{duration} --latency`,",
        f"  {rounds} rounds with the three paths taking turns; each figure is the median of its rounds.",
        f"- A {big_mib:,} MiB download and a {upload_mib:,} MiB upload (POST, body discarded by nginx), one"
        " connection each: curl's average speed (MB = 10^6 bytes).",
        f"- {slow:,} requests to an endpoint that answers its first bytes, then 4 bytes/s, held open at once",
        "  (bench/e2e_slow.py); lanbeam's VmRSS read from /proc while they are open.",
        "- RSS is VmRSS, which counts every page of code lanbeam touched (its own, with OpenSSL and",
        "  the C++ library linked in, and libc's); RssAnon is lanbeam's private memory. Memory MB",
        "  are 2^20 bytes. Over TLS, lanbeam trusts the system's roots and the test service's own.",
        "- CPU: utime + stime of each tunnel process from /proc/PID/stat around the download.",
        "",
        "## Rerun",
        "",
        "```",
        "bench/e2e                  # installs the bench packages, builds, runs (a few minutes)",
        "DURATION=2s bench/e2e      # shorter wrk runs; OUT=DIR writes the report elsewhere",
        "```",
        "",
    ]
    with open(os.path.join(out, "REPORT.md"), "w") as f:
        f.write("\n".join(lines))


def write_chart(out, table):
    labels = [r[0] for r in table]
    y = range(len(labels))
    fig, ax = plt.subplots(figsize=(9, 6.5))
    h = 0.38
    ax.barh([i - h / 2 for i in y], [r[3] for r in table], h, label="tunnel / direct", color="#8ab")
    ax.barh([i + h / 2 for i in y], [r[4] for r in table], h, label="tunnel / relay", color="#2a7")
    ax.axvline(0.5, color="#c33", linestyle="--", linewidth=1, label="target 0.5x relay")
    ax.axvline(0.8, color="#e90", linestyle=":", linewidth=1, label="goal 0.8x relay")
    ax.axvline(1.0, color="#555", linewidth=0.8)
    # Far outliers (a relay's p99 under load) would squash every other bar.
    limit = 2.0
    ax.set_xlim(0, limit)
    for i, r in enumerate(table):
        for value, offset in ((r[3], -h / 2), (r[4], h / 2)):
            if value > limit:
                ax.text(limit * 0.98, i + offset, f"{value:.1f} \u2192", ha="right", va="center", fontsize=7)
    ax.set_yticks(list(y), labels)
    ax.invert_yaxis()
    ax.set_xlabel("relative performance of the tunnel (1.0 = as good)")
    ax.set_title("lanbeam tunnel against a direct connection and a plain relay")
    ax.legend(loc="lower right", fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "report.png"), dpi=100)


def main():
    results, out, machine, duration, big_mib, upload_mib, slow, rounds = sys.argv[1:9]
    fig = load(results)
    table = comparisons(fig)
    write_markdown(out, fig, table, machine, duration, int(big_mib), int(upload_mib), int(slow), int(rounds))
    write_chart(out, table)


main()
