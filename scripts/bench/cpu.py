"""CPU time of processes, from /proc (user + system)."""
import os
import pathlib

HZ = os.sysconf("SC_CLK_TCK")


def ticks(pid: int) -> int:
    """User + system clock ticks of one process so far."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def seconds(pid: int) -> float:
    return ticks(pid) / HZ


def tree_seconds(pid: int) -> float:
    """CPU seconds of a process and every descendant still running."""
    parents = {}
    for d in pathlib.Path("/proc").iterdir():
        if d.name.isdigit():
            try:
                parents[int(d.name)] = int((d / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                pass
    total, todo = 0.0, [pid]
    while todo:
        p = todo.pop()
        try:
            total += seconds(p)
        except OSError:
            pass
        todo.extend(c for c, parent in parents.items() if parent == p)
    return total
