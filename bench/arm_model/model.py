"""A model of the ARM boards' cores for the kernels: instructions a run from
user-mode emulation, and cycles a run from LLVM's scheduling models.

Each job of the harness (kelvora_kernel_model) runs twice under the
emulator with the block-profile plugin, once with one repeat and once with
more; the difference, block by block, is what the repeats cost, free of the
program's start and of making the inputs. Instructions a run are the
blocks' instructions times their executions. Cycles a run are, for each
block, its executions times the cycles llvm-mca gives one pass of the block
in steady state on the chosen core, summed.

    python3 model.py --arch arm64 --harness BIN --plugin SO \
        --emulator qemu-aarch64 --sysroot /usr/aarch64-linux-gnu \
        --llvm-bin /usr/lib/llvm-19/bin --core cortex-a72=cortex-a72 ...

Prints one line of figures per job and the ratio lines: each kernel against
its scalar reference, each converter against the C library's copy of the
same bytes, and the default filter chain against the NEON depth kernel.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field

# What each job is measured against: (job prefix, baseline job, wording).
COMPARISONS = (
    ("depth/", "depth/reference", "than depth/reference"),
    ("unpack12/", "unpack12/reference", "than unpack12/reference"),
    ("convert/", "copy", "the NEON copy"),
    ("vga/", "vga/copy", "the NEON copy"),
    ("filters/", "depth/neon", "depth/neon"),
)
REPEATS = 4  # repeats in the longer run, beyond the shorter run's one
MCA_ITERATIONS = 100


@dataclass
class Profile:
    """Executions a run of each block, keyed by (address, bytes)."""

    insns: dict[tuple[int, str], int] = field(default_factory=dict)
    executions: dict[tuple[int, str], float] = field(default_factory=dict)

    def instructions(self) -> float:
        return sum(self.insns[k] * n for k, n in self.executions.items())


def read_profile(path: str) -> tuple[dict[tuple[int, str], int], dict[tuple[int, str], int]]:
    insns: dict[tuple[int, str], int] = {}
    runs: dict[tuple[int, str], int] = {}
    with open(path) as f:
        for line in f:
            vaddr, n, executions, data = line.split()
            key = (int(vaddr, 16), data)
            insns[key] = int(n)
            runs[key] = runs.get(key, 0) + int(executions)
    return insns, runs


class Emulator:
    def __init__(self, args: argparse.Namespace):
        self.args = args
        library_path = [os.path.join(args.sysroot, "lib"), f"/usr/lib/{args.triplet}"]
        self.command = [args.emulator, "-L", args.sysroot, "-E",
                        "LD_LIBRARY_PATH=" + ":".join(library_path)]
        if args.cpu:
            self.command += ["-cpu", args.cpu]

    def jobs(self) -> list[str]:
        out = subprocess.run(self.command + [self.args.harness, "--list"], check=True,
                             capture_output=True, text=True, timeout=300).stdout
        return out.split()

    def run(self, job: str, repeats: int, folder: str) -> tuple[dict, dict]:
        path = os.path.join(folder, f"{job.replace('/', '_')}-{repeats}.txt")
        subprocess.run(self.command + ["-plugin", f"{self.args.plugin},out={path}",
                                       self.args.harness, job, str(repeats)],
                       check=True, timeout=600)
        return read_profile(path)

    def profile(self, job: str, folder: str) -> Profile:
        insns, once = self.run(job, 1, folder)
        more_insns, more = self.run(job, 1 + REPEATS, folder)
        insns.update(more_insns)
        profile = Profile(insns=insns)
        for key, n in more.items():
            delta = (n - once.get(key, 0)) / REPEATS
            if delta > 0:
                profile.executions[key] = delta
        return profile


class CycleModel:
    """Steady-state cycles of one pass of a block, per core, from llvm-mca."""

    def __init__(self, llvm_bin: str, triple: str, cores: dict[str, str]):
        self.mc = os.path.join(llvm_bin, "llvm-mc")
        self.mca = os.path.join(llvm_bin, "llvm-mca")
        self.triple = triple
        self.cores = cores
        self.text: dict[str, list[str]] = {}

    def disassemble(self, data: str) -> list[str]:
        if data not in self.text:
            hex_bytes = " ".join("0x" + data[i:i + 2] for i in range(0, len(data), 2))
            out = subprocess.run([self.mc, "--disassemble", f"-triple={self.triple}"],
                                 input=hex_bytes, check=True, capture_output=True,
                                 text=True).stdout
            self.text[data] = [line.strip() for line in out.splitlines()
                               if line.strip() and not line.strip().startswith(".")]
        return self.text[data]

    def cycles(self, blocks: list[str]) -> dict[str, dict[str, float]]:
        """Cycles of each block (by its bytes) on each core."""
        source = []
        for i, data in enumerate(blocks):
            source += [f"# LLVM-MCA-BEGIN b{i}", *self.disassemble(data), f"# LLVM-MCA-END b{i}"]
        result: dict[str, dict[str, float]] = {data: {} for data in blocks}
        with tempfile.NamedTemporaryFile("w", suffix=".s") as f:
            f.write("\n".join(source) + "\n")
            f.flush()
            for name, mcpu in self.cores.items():
                out = subprocess.run(
                    [self.mca, f"-mtriple={self.triple}", f"-mcpu={mcpu}",
                     f"-iterations={MCA_ITERATIONS}", "-instruction-info=0",
                     "-resource-pressure=0", "-skip-unsupported-instructions=any", f.name],
                    check=True, capture_output=True, text=True).stdout
                regions = re.findall(r"Code Region - b(\d+).*?Total Cycles:\s+(\d+)", out, re.S)
                if len(regions) != len(blocks):
                    raise RuntimeError(f"llvm-mca gave {len(regions)} of {len(blocks)} blocks")
                for index, total in regions:
                    result[blocks[int(index)]][name] = int(total) / MCA_ITERATIONS
        return result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--arch", required=True, help="label of the lines (arm64, armhf)")
    parser.add_argument("--harness", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--emulator", required=True)
    parser.add_argument("--cpu", help="the emulator's -cpu")
    parser.add_argument("--sysroot", required=True)
    parser.add_argument("--triplet", required=True)
    parser.add_argument("--llvm-bin", help="folder of llvm-mc and llvm-mca; none: no cycles")
    parser.add_argument("--mca-triple", default="aarch64-linux-gnu")
    parser.add_argument("--core", action="append", default=[],
                        help="NAME=MCPU: a core and the llvm-mca model that stands for it")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--only", help="model this job alone")
    parser.add_argument("--top", type=int, default=0,
                        help="also print each job's costliest blocks, with their code")
    args = parser.parse_args()

    emulator = Emulator(args)
    jobs = [j for j in emulator.jobs() if args.only in (None, j)]
    with tempfile.TemporaryDirectory() as folder, \
            concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        profiles = dict(zip(jobs, pool.map(lambda j: emulator.profile(j, folder), jobs)))

    cores = dict(core.split("=", 1) for core in args.core)
    cycles: dict[str, dict[str, float]] = {job: {} for job in jobs}
    if args.llvm_bin and cores:
        model = CycleModel(args.llvm_bin, args.mca_triple, cores)
        blocks = sorted({data for p in profiles.values() for (_, data) in p.executions})
        per_block = model.cycles(blocks)
        for job, p in profiles.items():
            for name in cores:
                cycles[job][name] = sum(per_block[data][name] * n
                                        for (_, data), n in p.executions.items())

    def figures(job: str) -> dict[str, float]:
        return {"instructions": profiles[job].instructions(),
                **{f"{name} cycles": c for name, c in cycles[job].items()}}

    for job in jobs if args.top and cycles[jobs[0]] else ():
        first = next(iter(cores))
        ranked = sorted(profiles[job].executions.items(),
                        key=lambda kv: -kv[1] * per_block[kv[0][1]][first])
        for (vaddr, data), n in ranked[:args.top]:
            costs = ", ".join(f"{name} {per_block[data][name]:.1f}" for name in cores)
            print(f"{job} block {vaddr:#x}: {n:,.0f} passes a run, cycles a pass {costs}")
            print("    " + "\n    ".join(model.disassemble(data)))
    for job in jobs:
        text = ", ".join(f"{value:,.0f} {what}" for what, value in figures(job).items())
        print(f"{args.arch} {job}: {text} a run")
    for prefix, baseline, wording in COMPARISONS:
        for job in jobs:
            if (not job.startswith(prefix) or job in (baseline, "convert/plain")
                    or baseline not in profiles):
                continue
            base = figures(baseline)
            mine = figures(job)
            if wording.startswith("than"):
                parts = [f"{base[w] / mine[w]:.1f}x fewer {w}" for w in mine]
                print(f"{args.arch} {job}: {', '.join(parts)} {wording}")
            else:
                parts = [f"{mine[w] / base[w]:.2f}x in {w}" for w in mine]
                print(f"{args.arch} {job}: {', '.join(parts)} of {wording}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
