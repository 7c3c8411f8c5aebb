"""Build a small graph from update batches and print what it holds."""
import kestrune

g = kestrune.Graph()
batch = kestrune.UpdateBatch()
for u, v in [(0, 1), (1, 2), (2, 0), (2, 3), (3, 4)]:
    batch.add(u, v)
g.apply(batch)
print(f"after batch 1: {g.vertex_count} vertices, version {g.version}")
for u in range(g.vertex_count):
    print(f"  neighbors({u}) = {g.neighbors(u)}")

batch = kestrune.UpdateBatch()
batch.remove(2, 3)
batch.add(4, 5)
g.apply(batch)
print(f"after batch 2: {g.vertex_count} vertices, version {g.version}")
for u in range(g.vertex_count):
    print(f"  neighbors({u}) = {g.neighbors(u)}")
