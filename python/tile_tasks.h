// tarvel._tarvel.huge: the tile tasks and the coordinator of one image segmented by many workers
// (engine/cluster/tile_exchange.h), bound for tarvel.huge.
#pragma once

#include <pybind11/pybind11.h>

#include "tarvel/tarvel.h"

namespace tarvel {

// The module's keyword options converted and validated as every segmenting function's are:
// k, sigma, min_size, smooth, merge_small, sort.
using OptionReader = Options (*)(const pybind11::object&, const pybind11::object&,
                                 const pybind11::object&, const pybind11::object&,
                                 const pybind11::object&, const pybind11::object&);

// A whole-number argument named `name`, converted and refused as every function's are (one-line
// TypeError; numbers past int64 saturate).
using IntegerReader = int64_t (*)(const pybind11::handle&, const char*);

// Adds the submodule "huge" to `module`.
void DefineTileTasks(pybind11::module_& module, OptionReader readOptions,
                     IntegerReader readInteger);

}  // namespace tarvel
