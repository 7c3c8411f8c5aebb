"""The interruption-cost harness: the C++ binary that times every kernel with its interruption points
and without (make bench-interrupt), and its callgrind driver."""
