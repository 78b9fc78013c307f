// tarvel._tarvel.huge: each call converts its arguments with the GIL held, releases it for the
// tile phase, the merges and the window's labels, and takes it back for the result. The image's
// errors are OSError with the file's name, the options' ValueError and TypeError with the
// messages of every segmenting function.
#include "python/tile_tasks.h"

#include <pybind11/numpy.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "engine/cluster/tile_exchange.h"
#include "image/image_error.h"
#include "image/window_reader.h"
#include "platform/scratch_folder.h"

namespace py = pybind11;

namespace tarvel {
namespace {

// Sets the Python error first, because error_already_set takes over whatever error is pending.
// Both steps need the GIL, so this must not be called while it is released.
[[noreturn]] void RaiseFileError(const std::string& message) {
    PyErr_SetString(PyExc_OSError, message.c_str());
    throw py::error_already_set();
}

// A folder or file name from Python; a NUL inside is refused as open() refuses it, not cut there.
void CheckPathText(const std::string& path) {
    // Python strings may hold a NUL, while a C string would end there: "a.png\0b" would open
    // "a.png". The repr in the message shows the NUL as an escape.
    if (path.find('\0') != std::string::npos)
        throw py::value_error("embedded null byte in the path " +
                              std::string(py::repr(py::str(path))));
}

// Opens the plan's file for a task; the file's own errors name it.
std::unique_ptr<WindowReader> OpenTaskReader(const std::string& path) {
    // Stays outside the try, so a malformed path is a ValueError and not an OSError. Opening
    // itself runs with the GIL held.
    CheckPathText(path);
    try {
        return OpenWindowReader(path);
    } catch (const image_error& error) {
        RaiseFileError(error.what());
    }
}

// Runs `work` without the GIL, turning the image's errors into OSError.
template <typename Work>
auto WithoutGil(Work work) {
    // Declared outside the inner block so that the message outlives it. The handlers run while the
    // GIL is still released, where no Python error may be set, so they only copy the text.
    std::string failure;
    {
        // Its destructor takes the GIL back on every way out: the return, the two handlers and any
        // other exception, which passes through to pybind11 unchanged. `work` must therefore not
        // touch Python objects.
        py::gil_scoped_release released;
        try {
            return work();
        } catch (const image_error& error) {
            failure = error.what();
        } catch (const write_error& error) {
            failure = error.what();
        }
    }
    // Reached only after a failure, once the block's end has taken the GIL back. It never returns,
    // so the function needs no value here.
    RaiseFileError(failure);
}

// The tile phase's working memory of this thread, kept from task to task of one image and tile
// side: a worker runs many tasks, and a new one would pay its page faults every time.
struct KeptScratch {
    // The key the scratch was built for. It means something only while `scratch` is set.
    int32_t width = 0;
    int32_t height = 0;
    int32_t side = 0;
    std::unique_ptr<TileScratch> scratch;
};
// One per thread, because tasks run with the GIL released and two of them at once must not share
// working memory. It holds the last image's scratch until the thread ends or a plan of another
// size comes.
thread_local KeptScratch kept;

// Returns the thread's scratch, building it on first use or when the key differs. Two plans that
// differ only in `k` or `sigma` share it. The pointer belongs to `kept` and dies at the next call
// on this thread with another size.
TileScratch* TaskScratch(const TilePlan& plan) {
    if (!kept.scratch || kept.width != plan.width || kept.height != plan.height ||
        kept.side != plan.side) {
        // Frees the old scratch before the new one is allocated, so the two never exist together.
        // If the constructor throws, the pointer stays null and the next call rebuilds, whatever
        // the old key says.
        kept.scratch.reset();
        kept.scratch.reset(new TileScratch(plan.width, plan.height, plan.side));
        // The key is written only after the construction succeeded, so it never describes a
        // scratch that was not built.
        kept.width = plan.width;
        kept.height = plan.height;
        kept.side = plan.side;
    }
    return kept.scratch.get();
}

// The bytes of `bytes` in place: a tile's outcome is tens of megabytes, and the caller's reference
// keeps the object, which cannot change, alive while the GIL is released.
std::string_view BytesView(const py::bytes& bytes) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    // Passing a size pointer makes embedded NULs acceptable, which binary data needs. The view
    // copies nothing and is valid only as long as the bytes object.
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw py::error_already_set();
    return std::string_view(data, static_cast<std::size_t>(size));
}

// Checks the index while it is still 64 bits wide, before callers narrow it to int32: 4294967296
// would otherwise become tile 0. With 12 tiles, 0 to 11 pass and both -1 and 12 are an IndexError.
void CheckTile(const TilePlan& plan, int64_t tile) {
    if (tile < 0 || tile >= plan.TileCount()) {
        throw py::index_error("tile " + std::to_string(tile) + " is not one of the plan's " +
                              std::to_string(plan.TileCount()));
    }
}

// The plan's picklable state: every field, in declaration order.
py::tuple PlanState(const TilePlan& plan) {
    // PlanFromState reads these by position, so a field added or moved here must be added or moved
    // there too, along with its count of 10.
    return py::make_tuple(plan.width, plan.height, plan.channels, plan.side, plan.k, plan.sigma,
                          plan.smooth, plan.merge, plan.min, plan.roundBins);
}

TilePlan PlanFromState(const py::tuple& state) {
    // Refuses a tuple of another length as a ValueError before any element is read. A reordering
    // would keep the length and pass this check, so the two functions must change together.
    if (state.size() != 10) throw std::invalid_argument("not the state of a tarvel.huge.Plan");
    TilePlan plan;
    plan.width = state[0].cast<int32_t>();
    plan.height = state[1].cast<int32_t>();
    plan.channels = state[2].cast<int>();
    plan.side = state[3].cast<int32_t>();
    plan.k = state[4].cast<float>();
    plan.sigma = state[5].cast<float>();
    plan.smooth = state[6].cast<bool>();
    plan.merge = state[7].cast<bool>();
    plan.min = state[8].cast<int32_t>();
    plan.roundBins = state[9].cast<bool>();
    return plan;
}

}  // namespace

// Registers the submodule. Plans pickle and results travel as bytes, so tasks can run in other
// processes while one Merger gathers their outcomes. The two readers are captured by value in the
// `plan` function.
void DefineTileTasks(py::module_& module, OptionReader readOptions, IntegerReader readInteger) {
    py::module_ huge = module.def_submodule("huge", "The tile tasks of tarvel.huge.");
    huge.attr("DEFAULT_TILE_SIDE") = kDefaultTaskTileSide;

    // No constructor is exposed and the fields are read-only, so Python gets a Plan from `plan` or
    // by unpickling and cannot alter it between tasks.
    py::class_<TilePlan>(huge, "Plan", "What every task of one run shares (tarvel.huge.plan).")
        .def_readonly("width", &TilePlan::width)
        .def_readonly("height", &TilePlan::height)
        .def_readonly("channels", &TilePlan::channels)
        .def_readonly("tile_side", &TilePlan::side)
        .def_property_readonly("tiles", &TilePlan::TileCount)
        .def_property_readonly("halo", &TilePlan::Halo)
        .def_property_readonly("merges_small", &TilePlan::MergesSmall)
        .def(
            "box",
            [](const TilePlan& plan, int64_t tile) {
                CheckTile(plan, tile);
                // `bottom` is exclusive: rows 512 to 1000 give a height of 488.
                const TileBox box = plan.Box(static_cast<int32_t>(tile));
                return py::make_tuple(box.top, box.left, box.bottom - box.top, box.Width());
            },
            py::arg("index"), "(top, left, height, width) of tile `index`.")
        .def("__repr__",
             [](const TilePlan& plan) {
                 return "tarvel.huge.Plan(" + std::to_string(plan.width) + "x" +
                        std::to_string(plan.height) + ", " + std::to_string(plan.TileCount()) +
                        " tiles of " + std::to_string(plan.side) + ")";
             })
        .def(py::pickle([](const TilePlan& plan) { return PlanState(plan); },
                        [](const py::tuple& state) { return PlanFromState(state); }));

    huge.def(
        "plan",
        [readOptions, readInteger](const std::string& path, const py::object& k,
                                   const py::object& sigma, const py::object& minSize,
                                   const py::object& smooth, const py::object& mergeSmall,
                                   const py::object& sort, const py::object& tileSide,
                                   bool autoOrient) {
            // Options and side are read before the file is opened, so a bad option is reported
            // even when the path is bad too.
            const Options options = readOptions(k, sigma, minSize, smooth, mergeSmall, sort);
            const int64_t side = readInteger(tileSide, "tile_side");
            // Needed here only for the layout. The reader closes when this call ends, and each
            // task opens the file again from the path it is given.
            const std::unique_ptr<WindowReader> reader = OpenTaskReader(path);
            const int orientation = reader->layout().orientation;
            // Orientation 1 means the pixels are stored upright. With auto_orient=False the tag is
            // ignored and the tiles follow the stored rows and columns.
            if (autoOrient && orientation != 1) {
                throw py::value_error(path +
                                      ": its orientation tag says it is stored turned "
                                      "(orientation " +
                                      std::to_string(orientation) +
                                      "), which tile tasks reading windows cannot turn; pass "
                                      "auto_orient=False to segment it as stored");
            }
            try {
                return PlanTiles(reader->layout(), options, side);
            } catch (const invalid_argument& error) {
                // The side as the caller wrote it: one past int64 reads as int64's largest.
                const bool given = error.parameter() == "tile_side";
                // For `tile_side`, the repr of the Python object replaces the converted number:
                // 2**70 is shown as 1180591620717411303424, not 9223372036854775807.
                throw py::value_error(error.Describe(
                    error.parameter(), given ? std::string(py::repr(tileSide)) : error.value()));
            }
        },
        py::arg("path"), py::kw_only(), py::arg("k"), py::arg("sigma"), py::arg("min_size"),
        py::arg("smooth"), py::arg("merge_small"), py::arg("sort"), py::arg("tile_side"),
        py::arg("auto_orient"));

    huge.def(
        "tile",
        [](const std::string& path, const TilePlan& plan, int64_t tile) {
            CheckTile(plan, tile);
            // Each call has its own reader, so tasks on several threads share no file state.
            const std::unique_ptr<WindowReader> reader = OpenTaskReader(path);
            // The scratch is looked up inside the lambda, so even its allocation happens without
            // the GIL. The bytes object is built after WithoutGil has returned, with the GIL held
            // again.
            return py::bytes(WithoutGil([&] {
                return RunTileTask(plan, reader.get(), static_cast<int32_t>(tile),
                                   TaskScratch(plan));
            }));
        },
        py::arg("path"), py::arg("plan"), py::arg("index"));

    huge.def(
        "small_edges",
        [](const std::string& path, const TilePlan& plan, int64_t tile, const py::bytes& table) {
            CheckTile(plan, tile);
            // Copies the table while the GIL is held, so the task reads plain C++ memory. This
            // local hides the thread's `kept`, which TaskScratch still uses.
            const std::string kept = table;
            const std::unique_ptr<WindowReader> reader = OpenTaskReader(path);
            return py::bytes(WithoutGil([&] {
                return SmallEdgeTask(plan, reader.get(), static_cast<int32_t>(tile), kept,
                                     TaskScratch(plan));
            }));
        },
        py::arg("path"), py::arg("plan"), py::arg("index"), py::arg("table"));

    huge.def(
        "window",
        [](const std::string& path, const TilePlan& plan, int64_t tile, const py::bytes& table,
           bool picture) {
            CheckTile(plan, tile);
            const std::string kept = table;
            const TileBox box = plan.Box(static_cast<int32_t>(tile));
            // Decides the label type at the end. The largest label is regions - 1, so 2147483648
            // regions still fit int32 and one more keeps int64.
            const int64_t regions = LabelTableRegions(kept, static_cast<int32_t>(tile));
            // NumPy arrays are Python objects, so they are allocated before the GIL is released.
            // The labels are always written as int64 first.
            py::array_t<int64_t> wide({box.bottom - box.top, box.Width()});
            py::array_t<uint8_t> colours =
                picture ? py::array_t<uint8_t>({box.bottom - box.top, box.Width(), 3})
                        : py::array_t<uint8_t>(0);
            // Raw pointers are taken now, because the task may not touch the arrays themselves.
            // Without a picture the colour array is an empty placeholder and LabelTask gets null.
            int64_t* labelData = wide.mutable_data();
            uint8_t* colourData = picture ? colours.mutable_data() : nullptr;
            const std::unique_ptr<WindowReader> reader = OpenTaskReader(path);
            WithoutGil([&] {
                LabelTask(plan, reader.get(), static_cast<int32_t>(tile), kept, TaskScratch(plan),
                          labelData, colourData);
                return 0;
            });
            // int32 while every label fits, as the label maps of the other functions.
            py::object labels = regions - 1 <= INT32_MAX ? py::object(wide.attr("astype")("int32"))
                                                         : py::object(wide);
            // The result's shape depends on `picture`: the label array alone, or a tuple of labels
            // and a height by width by 3 colour array.
            if (!picture) return labels;
            return py::object(py::make_tuple(labels, colours));
        },
        py::arg("path"), py::arg("plan"), py::arg("index"), py::arg("table"),
        py::arg("picture") = false);

    py::class_<TileMerge>(huge, "Merger", "The coordinator's part of a run (tarvel.huge.Merger).")
        .def(py::init([](const TilePlan& plan, const py::object& scratch) {
                 // os.fspath accepts both str and path objects and raises TypeError for other
                 // types. None selects the default folder.
                 const std::string parent =
                     scratch.is_none()
                         ? DefaultScratchParent()
                         : py::module_::import("os").attr("fspath")(scratch).cast<std::string>();
                 CheckPathText(parent);
                 try {
                     return std::unique_ptr<TileMerge>(new TileMerge(plan, parent));
                 } catch (const write_error& error) {
                     // Puts the folder in front of the message, which WithoutGil does not do for
                     // write errors in later calls.
                     RaiseFileError(parent + ": " + error.what());
                 }
             }),
             py::arg("plan"), py::arg("scratch") = py::none())
        .def(
            "add_tile",
            [](TileMerge& merge, int32_t tile, const py::bytes& outcome) {
                // A view, unlike the copied tables of the tasks. The index is an int32 parameter
                // here, so pybind11 refuses a larger one with a TypeError before this body runs.
                const std::string_view kept = BytesView(outcome);
                WithoutGil([&] {
                    merge.AddTile(tile, kept);
                    return 0;
                });
            },
            py::arg("index"), py::arg("outcome"))
        .def("merge_tiles",
             [](TileMerge& merge) {
                 // Other Python threads can run during the merge. Its result stays inside the
                 // TileMerge rather than being returned.
                 WithoutGil([&] {
                     merge.MergeTiles();
                     return 0;
                 });
             })
        .def(
            "round_table",
            [](const TileMerge& merge, int32_t tile) { return py::bytes(merge.RoundTable(tile)); },
            py::arg("index"))
        .def(
            "add_small_edges",
            [](TileMerge& merge, int32_t tile, const py::bytes& edges) {
                const std::string_view kept = BytesView(edges);
                WithoutGil([&] {
                    merge.AddSmallEdges(tile, kept);
                    return 0;
                });
            },
            py::arg("index"), py::arg("edges"))
        .def("merge_small_regions",
             [](TileMerge& merge) {
                 // Works on the state the earlier calls left in this object, again without the
                 // GIL; a failed write surfaces as OSError.
                 WithoutGil([&] {
                     merge.MergeSmallRegions();
                     return 0;
                 });
             })
        .def(
            "label_table",
            [](const TileMerge& merge, int32_t tile) { return py::bytes(merge.LabelTable(tile)); },
            py::arg("index"))
        .def_property_readonly("missing_tiles", &TileMerge::MissingTiles)
        .def_property_readonly("region_count", &TileMerge::RegionCount)
        .def_property_readonly("received_bytes", &TileMerge::ReceivedBytes)
        .def_property_readonly("deferred_edges", &TileMerge::DeferredEdges)
        .def_property_readonly("dirty_regions", &TileMerge::DirtyRegions)
        .def_property_readonly("small_edges", &TileMerge::SmallEdges)
        .def_property_readonly("small_dirty_regions", &TileMerge::SmallDirtyRegions);
}

}  // namespace tarvel
