"""Probes: single measurements of one question each (scale, ingest, update paths, PageRank applies,
weighted shortest paths under removals)."""
