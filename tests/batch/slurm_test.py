#!/usr/bin/python3
"""scripts/slurm-decode on a real Slurm cluster: munged, slurmctld and slurmd
from Debian's slurm-wlm and munge, started here as root from a throwaway
folder with private ports, one node (this machine) and one partition. The
array job's outputs and index must equal those of the GNU parallel run.

Exits 77 (CTest's SKIP_RETURN_CODE) with the reason when the cluster cannot
start: not root, the programs missing, or the daemons not coming up.
"""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from study import ENV, Study, batch, decoded_files, read_index, run  # noqa: E402

SKIP = 77
PROGRAMS = ("munged", "slurmctld", "slurmd", "sbatch", "sinfo")


class CannotStart(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def die_with_parent():
    # The daemons end when this test does, even when CTest kills it.
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Cluster:
    """A single-node cluster in a temporary folder; stop() ends every daemon it started."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="tavric-slurm-")
        # munged wants every folder above its socket searchable by all.
        os.chmod(self.folder, 0o755)
        self.daemons = []
        self.env = {**ENV, "SLURM_CONF": os.path.join(self.folder, "slurm.conf")}

    def path(self, name):
        return os.path.join(self.folder, name)

    def start_daemon(self, name, args):
        log = open(self.path(name + ".out"), "w")
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=self.env,
                             preexec_fn=die_with_parent)
        log.close()
        self.daemons.append((name, p))
        return p

    def tail(self, name, lines=8):
        texts = []
        for file in (name + ".out", name + ".log"):
            try:
                with open(self.path(file), errors="replace") as f:
                    texts.append("".join(f.readlines()[-lines:]))
            except OSError:
                pass
        return "".join(texts).strip()

    def wait_for(self, what, ready, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for name, p in self.daemons:
                if p.poll() is not None:
                    raise CannotStart(f"{name} exited with {p.returncode} while waiting for {what}: "
                                      f"{self.tail(name)}")
            if ready():
                return
            time.sleep(0.1)
        raise CannotStart(f"no {what} after {seconds} s: " + " | ".join(self.tail(n) for n, _ in self.daemons))

    def start(self):
        if os.geteuid() != 0:
            raise CannotStart("the daemons run as root here, and this test is not root")
        missing = [p for p in PROGRAMS if shutil.which(p) is None and not os.path.exists("/usr/sbin/" + p)]
        if missing:
            raise CannotStart(f"{', '.join(missing)} not installed (Debian slurm-wlm and munge; scripts/setup "
                              "installs them)")
        key = self.path("munge.key")
        with open(key, "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(key, 0o600)
        sock = self.path("munge.socket")
        self.start_daemon("munged", ["munged", "-F", "--key-file", key, "--socket", sock, "--pid-file",
                                     self.path("munged.pid"), "--log-file", self.path("munged.log"),
                                     "--seed-file", self.path("munged.seed")])
        self.wait_for("munge socket", lambda: os.path.exists(sock), 10)

        host = socket.gethostname().split(".")[0]
        memory = 1024
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    memory = int(line.split()[1]) // 1024 // 2
        for d in ("state", "spool"):
            os.makedirs(self.path(d))
        conf = f"""\
ClusterName=tavrictest
SlurmctldHost={host}(127.0.0.1)
SlurmctldPort={free_port()}
SlurmdPort={free_port()}
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={sock}
SlurmUser=root
SlurmdUser=root
StateSaveLocation={self.path("state")}
SlurmdSpoolDir={self.path("spool")}
SlurmctldPidFile={self.path("slurmctld.pid")}
SlurmdPidFile={self.path("slurmd.pid")}
SlurmctldLogFile={self.path("slurmctld.log")}
SlurmdLogFile={self.path("slurmd.log")}
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
SchedulerType=sched/builtin
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
ReturnToService=2
MailProg=/bin/true
NodeName={host} NodeAddr=127.0.0.1 CPUs={os.cpu_count()} RealMemory={memory} State=UNKNOWN
PartitionName=study Nodes={host} Default=YES MaxTime=INFINITE State=UP
"""
        with open(self.env["SLURM_CONF"], "w") as f:
            f.write(conf)
        self.start_daemon("slurmctld", ["slurmctld", "-D", "-i"])
        self.start_daemon("slurmd", ["slurmd", "-D"])

        def idle():
            try:
                r = run(["sinfo", "-h", "-N", "-o", "%T"], env=self.env, timeout=5)
            except subprocess.TimeoutExpired:
                return False
            return r.returncode == 0 and r.stdout.strip() == "idle"

        self.wait_for("idle node", idle, 30)

    def stop(self):
        for _, p in reversed(self.daemons):
            if p.poll() is None:
                p.terminate()
        for _, p in reversed(self.daemons):
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


CLUSTER = None


def job_of(result):
    """The array job's ID, from slurm-decode's report."""
    assert "array job " in result.stderr, result.stderr
    return result.stderr.split("array job ")[1].split()[0]


def task_lines(out, job):
    """Array task number -> the lines its decode-batch printed (one per log)."""
    folder = os.path.join(out, ".decode-batch", "slurm")
    tasks = {}
    for name in os.listdir(folder):
        if name.startswith(job + "_"):
            with open(os.path.join(folder, name)) as f:
                tasks[int(name[len(job) + 1:].split(".")[0])] = f.read().splitlines()
    return tasks


class ArrayJob(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.study = Study("slurm")
        cls.parallel_out = cls.study.out("parallel")
        cls.local = batch("--start-table", cls.study.table, cls.study.logs, cls.parallel_out)
        cls.slurm_out = cls.study.out("slurm")
        began = time.monotonic()
        cls.slurm = run([ENV["TAVRIC_SLURM_DECODE"], "--wait", "--chunk", "3", "--start-table", cls.study.table,
                         cls.study.logs, cls.slurm_out], env=CLUSTER.env, timeout=240)
        print(f"[measured] slurm array job and index: {time.monotonic() - began:.1f} s", file=sys.stderr)
        cls.job = job_of(cls.slurm)

    def test_the_array_job_gives_the_parallel_runs_outputs_and_index(self):
        self.assertEqual(self.local.returncode, 2, self.local.stderr)  # notes.log is not a log
        self.assertEqual(self.slurm.returncode, self.local.returncode, self.slurm.stderr)
        self.assertIn("1 failed", self.slurm.stderr)
        local, slurm = decoded_files(self.parallel_out), decoded_files(self.slurm_out)
        self.assertGreater(len(local), 100)
        self.assertEqual(sorted(slurm), sorted(local))
        self.assertEqual([p for p in local if local[p] != slurm[p]], [])
        self.assertEqual(read_index(self.slurm_out), read_index(self.parallel_out))
        # One array task per chunk of three logs, each of which ran here.
        logs = len(self.study.expected)
        tasks = task_lines(self.slurm_out, self.job)
        self.assertEqual(len(tasks), -(-logs // 3))
        lines = [line for chunk in tasks.values() for line in chunk]
        self.assertEqual(sorted(int(line.split("\t")[0]) for line in lines), list(range(logs)))
        self.assertTrue(all(line.endswith("\tdecoded") for line in lines), lines)

    def test_a_second_submission_skips_what_is_done(self):
        r = run([ENV["TAVRIC_SLURM_DECODE"], "--wait", "--chunk", "4", "--start-table", self.study.table,
                 self.study.logs, self.slurm_out], env=CLUSTER.env, timeout=240)
        self.assertEqual(r.returncode, 2, r.stderr)
        tasks = task_lines(self.slurm_out, job_of(r))
        self.assertEqual(len(tasks), -(-len(self.study.expected) // 4))
        lines = [line for chunk in tasks.values() for line in chunk]
        self.assertEqual(len(lines), len(self.study.expected))
        self.assertTrue(all(line.endswith("\tskipped") for line in lines), lines)
        self.assertEqual(read_index(self.slurm_out), read_index(self.parallel_out))


def main():
    global CLUSTER
    if shutil.which("parallel") is None:
        print("SKIPPED: GNU parallel is not installed, so there is no run to compare with", file=sys.stderr)
        return SKIP
    CLUSTER = Cluster()
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, lambda *_: sys.exit(1))  # through the finally below
    try:
        try:
            CLUSTER.start()
        except (CannotStart, OSError, subprocess.TimeoutExpired) as e:
            print(f"SKIPPED: the Slurm cluster could not start: {e}", file=sys.stderr)
            return SKIP
        print(f"Slurm cluster up in {CLUSTER.folder}", file=sys.stderr)
        result = unittest.main(verbosity=2, exit=False).result
        return 0 if result.wasSuccessful() else 1
    finally:
        CLUSTER.stop()


if __name__ == "__main__":
    sys.exit(main())
