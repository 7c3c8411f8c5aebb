"""A shard's journal: what its graphs were built from and every batch applied to them since, as
Arrow IPC streams in the shard's directory.

Each incarnation of a shard (its first start, then every restart) appends to a new segment file
`journal-NNNNNN.arrows`. A segment is one IPC stream of record batches with the columns u, v,
insert and weight; each record batch carries one event in its custom metadata (a JSON object under
the key `event`) and the edge records that event needs (the edges a graph was created from, or the
concatenated batches of one apply call, split by `offsets`). An event is written and flushed to the
operating system before the call that caused it returns; with `fsync` it is also on the disk.
A segment cut short by a crash ends at its last complete record batch: what follows was never
acknowledged to a caller.
"""
from __future__ import annotations

import json
import os
import re
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt
import pyarrow as pa  # type: ignore[import-untyped]
import pyarrow.ipc as ipc  # type: ignore[import-untyped]

SCHEMA = pa.schema([("u", pa.uint32()), ("v", pa.uint32()), ("insert", pa.bool_()), ("weight", pa.uint64())])
_SEGMENT = re.compile(r"journal-(\d{6})\.arrows$")


class Records(NamedTuple):
    """Edge records as four equal-length arrays."""
    u: npt.NDArray[np.uint32]
    v: npt.NDArray[np.uint32]
    insert: npt.NDArray[np.bool_]
    weight: npt.NDArray[np.uint64]


    def piece(self, start: int, stop: int) -> Records:
        """Records start to stop."""
        return Records(self.u[start:stop], self.v[start:stop], self.insert[start:stop], self.weight[start:stop])

    @staticmethod
    def join(parts: Sequence[Records]) -> Records:
        """The records of all parts, in order."""
        if not parts:
            return EMPTY
        return Records(np.concatenate([p.u for p in parts]), np.concatenate([p.v for p in parts]),
                       np.concatenate([p.insert for p in parts]), np.concatenate([p.weight for p in parts]))


EMPTY = Records(np.zeros(0, np.uint32), np.zeros(0, np.uint32), np.zeros(0, np.bool_), np.zeros(0, np.uint64))


def segments(directory: Path) -> list[Path]:
    """The journal's segment files, oldest first."""
    if not directory.is_dir():
        return []
    found = [(int(m.group(1)), p) for p in directory.iterdir() if (m := _SEGMENT.match(p.name))]
    return [p for _, p in sorted(found)]


def read(directory: Path) -> Iterator[tuple[dict[str, Any], Records]]:
    """Every complete event of the journal, oldest first."""
    for path in segments(directory):
        with pa.OSFile(str(path), "rb") as source:
            try:
                reader = ipc.open_stream(source)
            except (pa.ArrowInvalid, OSError):
                continue  # cut short before its first event was written
            while True:
                try:
                    batch, metadata = reader.read_next_batch_with_custom_metadata()
                except StopIteration:
                    break
                except (pa.ArrowInvalid, OSError):
                    break  # a record batch cut short by a crash: never acknowledged
                event = json.loads(metadata[b"event"])
                columns = [batch.column(i).to_numpy(zero_copy_only=False) for i in range(4)]
                yield event, Records(columns[0], columns[1], columns[2], columns[3])


class Writer:
    """Appends events to a new segment of the journal in `directory`."""

    def __init__(self, directory: Path, fsync: bool = False) -> None:
        directory.mkdir(parents=True, exist_ok=True)
        existing = segments(directory)
        number = int(_SEGMENT.match(existing[-1].name).group(1)) + 1 if existing else 0  # type: ignore[union-attr]
        self.path = directory / f"journal-{number:06d}.arrows"
        self._file = open(self.path, "xb", buffering=0)
        self.fsync = fsync
        self._writer = ipc.new_stream(self._file, SCHEMA)
        self._sync()

    def write(self, event: dict[str, Any], records: Records = EMPTY) -> None:
        batch = pa.record_batch([pa.array(records.u, pa.uint32()), pa.array(records.v, pa.uint32()),
                                 pa.array(records.insert, pa.bool_()), pa.array(records.weight, pa.uint64())],
                                schema=SCHEMA)
        self._writer.write_batch(batch, custom_metadata={"event": json.dumps(event)})
        self._sync()

    def _sync(self) -> None:
        self._file.flush()
        if self.fsync:
            os.fsync(self._file.fileno())

    def close(self) -> None:
        if not self._file.closed:
            self._writer.close()
            self._sync()
            self._file.close()
