#!/usr/bin/env python3
"""Soak run of the two-instance race: two `zentu` hosts of one user on one
host folder and one `zentu-backend`; in each trial task a is pushed and task b
a moment later (0 to 300 ms). Prints, over N trials, how many tasks were
uploaded twice, reported twice, or left with a URL holding another task's
files, and how many trials were clean.

    bench/soak/race.py --build build/default --trials 100
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from harness import Failure, Sandbox, Tools  # noqa: E402
import race  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="build folder (holds lib/zentu/)")
    parser.add_argument("--trials", type=int, default=100)
    parser.add_argument("--seed", type=int, default=1, help="seed of the pauses between the two pushes")
    parser.add_argument("--keep", action="store_true", help="keep the sandbox")
    args = parser.parse_args()
    tools = Tools(os.path.abspath(args.build))
    box = Sandbox("race-soak")
    started = time.monotonic()
    ok = False
    try:
        def progress(number):
            if number % 10 == 0:
                print("race: %d trials in %.0f s" % (number, time.monotonic() - started), flush=True)
        counts, clean = race.run(tools, box, 900030, args.trials, seed=args.seed, report=progress)
        trials = args.trials
        print("race: %d trials, %d tasks" % (trials, 2 * trials))
        print("  uploaded twice:                   %d" % len(counts["uploaded twice"]))
        print("  reported twice:                   %d" % len(counts["reported twice"]))
        print("  URL holding another task's files: %d" % len(counts["foreign URL"]))
        print("  clean trials:                     %d of %d" % (clean, trials))
        print("  lock files left in run/:          %d" % len(race.lock_files_left(box)))
        for what, hits in counts.items():
            if hits:
                print("  %s: %s" % (what, " ".join(hits)))
        trouble = box.trouble()
        if trouble:
            print("  process faults:\n    " + "\n    ".join(trouble[:20]))
        ok = clean == trials and not trouble and not race.lock_files_left(box)
    except Failure as failure:
        print("race: FAILED: %s" % failure)
    finally:
        box.close(keep=args.keep or not ok)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
