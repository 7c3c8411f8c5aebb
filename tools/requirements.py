"""Print the requirements of the named optional-dependency groups of pyproject.toml, one a line."""
import sys
import tomllib

with open("pyproject.toml", "rb") as handle:
    project = tomllib.load(handle)
build = project["build-system"]["requires"]
groups = project["project"].get("optional-dependencies", {})
names = list(build) + list(project["project"].get("dependencies", []))
for group in sys.argv[1:]:
    names += groups[group]
seen = []
for name in names:
    if name not in seen:
        seen.append(name)
print("\n".join(seen))
