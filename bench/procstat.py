"""Readings of a server's processes from /proc: CPU time and memory."""

import os

CLOCK_TICKS_PER_S = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    """utime + stime of the processes (all their threads), from /proc/PID/stat.

    Resolution is one clock tick (10 ms): good for loads of seconds.
    """
    user, system = cpu_split(pids)
    return user + system


def cpu_split(pids):
    """(utime, stime) in seconds, summed over the processes."""
    user = system = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            # The command name may hold spaces; the fields after it do not.
            fields = f.read().rsplit(")", 1)[1].split()
        # Fields 14 and 15 of the line; field 3 (the state) is fields[0] here.
        user += int(fields[11])
        system += int(fields[12])
    return user / CLOCK_TICKS_PER_S, system / CLOCK_TICKS_PER_S


def run_ns(pid):
    """Nanoseconds that all threads of a process have spent on a CPU (schedstat).

    Precise enough to time a single request, where clock ticks are too coarse.
    """
    total = 0
    task_dir = f"/proc/{pid}/task"
    for tid in os.listdir(task_dir):
        try:
            with open(f"{task_dir}/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # the thread ended between the listing and the read
    return total


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rss_kib(pids):
    return sum(status_kib(pid, "VmRSS") for pid in pids)


def hwm_kib(pid):
    return status_kib(pid, "VmHWM")
