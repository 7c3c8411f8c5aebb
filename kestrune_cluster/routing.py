"""Stable routing of graph names to shards."""
from __future__ import annotations

import hashlib


def shard_of(name: str, shards: int) -> int:
    """The shard that holds the graph `name` among `shards` shards. The same name maps to the same
    shard in every process, run and machine (Python's own `hash` of a string is salted per process,
    so a fixed digest is used instead)."""
    digest = hashlib.blake2b(name.encode("utf-8"), digest_size=8).digest()
    return int.from_bytes(digest, "little") % shards
