"""Runnable examples. quickstart.py runs from anywhere; the streaming demo uses the benchmarks'
workload and runs from the project root as `python -m examples.streaming_demo`."""
