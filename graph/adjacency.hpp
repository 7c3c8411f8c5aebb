#pragma once
// The adjacency store, one direction of it at a time: the storage types, the direction itself
// and the headers that define its batched lookups, maintenance, bulk update and imports.
#include "graph/adjacency/bulk_update.hpp"
#include "graph/adjacency/direction.hpp"
#include "graph/adjacency/grouped_changes.hpp"
#include "graph/adjacency/import_layout.hpp"
#include "graph/adjacency/lookups.hpp"
#include "graph/adjacency/maintenance.hpp"
#include "graph/adjacency/pool.hpp"
