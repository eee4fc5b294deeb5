"""The "damaged" loader for boot rows: derives a damaged copy of the row's
image (derive.py; the row's loader_args names the kind) into the row's work
directory at boot time, then boots it like the "kernel" loader does, through
QEMU's own -kernel loader. Imported by the case tables that use it."""
from __future__ import annotations

import dataclasses
from typing import List

import bootcase
from images.derive import DAMAGE, derive


@bootcase.register_loader("damaged")
def _loader_damaged(ctx: bootcase.Context) -> List[str]:
    kind = ctx.case.loader_args
    if kind not in DAMAGE:
        raise ValueError(f"loader damaged: loader_args {kind!r} is not one of {', '.join(DAMAGE)}")
    copy = derive(kind, ctx.image, ctx.workdir / f"{kind}.img")
    moved = dataclasses.replace(ctx, case=dataclasses.replace(ctx.case, image=str(copy)))
    return bootcase.LOADERS["kernel"](moved)
