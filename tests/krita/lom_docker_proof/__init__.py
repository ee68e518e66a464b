# Drives the Versions docker inside a real Krita (see scripts/krita-docker-proof.sh
# and bench/docker_bench.sh). Does nothing unless LOM_PROOF_MODE is set.

import os

mode = os.environ.get("LOM_PROOF_MODE", "")
if mode:
    from . import driver

    if mode == "prepare":
        driver.start(driver.prepare)
    elif mode == "proof":
        from . import proof

        driver.start(proof.run)
    elif mode == "bench":
        from . import bench

        driver.start(bench.run)
