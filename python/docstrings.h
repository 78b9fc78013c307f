// The docstrings of the module's functions, in the words of the README. help() prints each after
// the signature that pybind11 writes from the arguments.
#pragma once

namespace tarvel {

// The parameters every segmenting function shares, described once.
#define TARVEL_SEGMENT_PARAMETERS                                                                \
    "k : float, default 500.0\n"                                                                 \
    "    Merge constant: larger values mostly give fewer, larger regions (not at every step:\n"  \
    "    the count after the small-region merge can rise, see docs/parameters.md). An edge\n"    \
    "    merges two regions when its weight (the colour difference of its two pixels) is at\n"   \
    "    most each region's threshold, the weight of the edge that last grew it plus k\n"        \
    "    divided by the region's size. Stored as a 32-bit float, as the command line\n"          \
    "    stores it.\n"                                                                           \
    "sigma : float, default 0.5\n"                                                               \
    "    Width of the Gaussian that smooths the image first (used when smooth is True).\n"       \
    "    Below 0.01 it acts as 0.01. Stored as a 32-bit float.\n"                                \
    "min_size : int, default 20\n"                                                               \
    "    With merge_small, regions of fewer pixels are merged into a neighbour. Values beyond\n" \
    "    the 32-bit range act as the nearest 32-bit value, as on the command line.\n"            \
    "smooth : bool, default True\n"                                                              \
    "    Smooths the image before segmenting (the command line's doPreprocess).\n"               \
    "merge_small : bool, default True\n"                                                         \
    "    Merges regions of fewer than min_size pixels afterwards (doPostprocess).\n"             \
    "sort : {'csr', 'csf', 's'}, default 'csr'\n"                                                \
    "    's': comparison sort; 'csr': counting sort with rounded bins; 'csf': counting sort\n"   \
    "    with truncated bins. The counting sorts order the edges only to 0.001 of weight, and\n" \
    "    within a bin not by weight: with smoothing the three can give very different region\n"  \
    "    counts (the same without it); docs/parameters.md has the measured table and why.\n"     \
    "memory : int or str, optional\n"                                                            \
    "    The memory the run may take, in bytes or as the command line's --memory writes it\n"    \
    "    ('512M', '16G'); a run with a counting sort that needs more goes out of core (tile\n"   \
    "    by tile through a scratch folder) to the same labels, one that cannot raises\n"         \
    "    MemoryError before it allocates. None: what the machine offers, to which a larger\n"    \
    "    budget (2**70 too) is held, as on the command line.\n"                                  \
    "scratch : str or path, optional\n"                                                          \
    "    Where a run out of core keeps its scratch folder, removed when it ends. None:\n"        \
    "    TMPDIR, else /tmp.\n"                                                                   \
    "channel_axis : int, default -1\n"                                                           \
    "    The axis of a 3-D image that holds the red, green and blue samples; the other two\n"    \
    "    are the rows and the columns, in that order. Ignored for a 2-D image.\n"                \
    "start_label : int, default 0\n"                                                             \
    "    The label of the first region where labels are returned; they run start_label,\n"       \
    "    start_label + 1, ... and must fit 32 bits.\n"                                           \
    "report : callable or None, default None\n"                                                  \
    "    Receives report(stage, milliseconds) for every timed stage, in the order of the\n"      \
    "    command line's report lines: 'Inicialization', 'Preprocess' (with smooth),\n"           \
    "    'BuildGraph', the sort ('std::sort', 'CountingSort_round' or 'CountingSort_floor'),\n"  \
    "    'Disjoint', 'PostProcess' (with merge_small) and 'Full'. The calls are made once the\n" \
    "    segmentation has ended, in the calling thread. Nothing is printed.\n"

// The Returns section of the functions that return a picture, and the start of their Raises.
#define TARVEL_PICTURE_RETURNS                  \
    "\n"                                        \
    "Returns\n"                                 \
    "-------\n"                                 \
    "numpy.ndarray of uint8, shape (H, W, 3)\n" \
    "\n"                                        \
    "Raises\n"                                  \
    "------\n"

// A macro, not a constant, because only string literals join when they stand side by side; a const
// char pointer could not be spliced into the texts below. It has no Raises heading of its own:
// whatever precedes it must have opened that section, either TARVEL_PICTURE_RETURNS, which ends on
// the heading, or literals written out by hand. That leaves room for a function to put an entry of
// its own first, as kSegmentFileDoc does with OSError. Each line but the last needs its backslash,
// and the closing newline must stay so that further text could follow.
#define TARVEL_SEGMENT_RAISES                                                                    \
    "TypeError\n"                                                                                \
    "    The image is not a uint8, float32 or float64 array; the message says what to pass.\n"   \
    "ValueError\n"                                                                               \
    "    A shape or parameter that cannot be used, with the command line's reason: an empty\n"   \
    "    image, too many pixels or edges, a fourth (alpha) channel, a sigma no smoothing mask\n" \
    "    can be built for, an unknown sort, a start_label too large for the labels, a float\n"   \
    "    sample outside 0..1 or NaN (the first, by its index).\n"                                \
    "MemoryError\n"                                                                              \
    "    The machine, or the memory budget, cannot give the run the memory it needs (checked\n"  \
    "    before allocating).\n"

// A constexpr pointer at namespace scope has internal linkage, so this header can be included in
// several translation units without a duplicate definition, and the literal behind it lives as
// long as the program, so the pointer can be kept. The empty line after the first sentence sets
// the summary apart from the body, a layout the function texts below share. What is promised here
// holds for the module as a whole: a change to the accepted sample types, the label type or the
// release of the GIL has to be made here as well as in the function's own text.
constexpr const char* kModuleDoc =
    "Graph-based image segmentation of NumPy arrays.\n"
    "\n"
    "The same core library as the tarvel program: the same image and parameters give the same\n"
    "regions. Images are uint8 arrays (or float ones of samples in 0..1) of shape (height,\n"
    "width) for gray or (height, width, 3) for colour; label arrays are int32 of shape\n"
    "(height, width). The segmenting functions release the GIL, so several Python threads\n"
    "segment at once.\n";

constexpr const char* kSegmentDoc =
    "Segment an image into regions and return the label of every pixel.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "image : numpy.ndarray of uint8, float32 or float64, shape (H, W) or (H, W, 3)\n"
    "    A 2-D array is segmented in gray (an edge weighs the intensity difference of its two\n"
    "    pixels), a 3-channel array in colour (the Euclidean distance of the RGB samples). A\n"
    "    fourth, alpha channel is refused: drop it with image[..., :3]. uint8 samples are taken\n"
    "    as they stand; float samples must be in 0..1 and become v * 255 (in double\n"
    "    precision) rounded half up, 0.5 giving 128. Non-contiguous arrays are\n"
    "    copied.\n" TARVEL_SEGMENT_PARAMETERS
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray of int32, shape (H, W)\n"
    "    The regions numbered start_label, start_label + 1, ... in the order their first pixel\n"
    "    appears in raster order (row by row, left to right): the numbering of the command\n"
    "    line's --labels output.\n"
    "\n"
    "Raises\n"
    "------\n" TARVEL_SEGMENT_RAISES
    "\n"
    "Examples\n"
    "--------\n"
    ">>> labels = tarvel.segment(tarvel.read('examples/rose_70x46.ppm'), k=300.0)\n"
    ">>> labels.shape, labels.dtype\n"
    "((46, 70), dtype('int32'))\n";

// The order of the three macros matters: the parameters first, then TARVEL_PICTURE_RETURNS, which
// ends by opening the Raises section, then the errors that belong under it. The limit of 256
// colours follows from the formula given in kPaintDoc, in which each channel is a multiple of the
// index c taken modulo 256, so c and c + 256 look alike: indices 44 and 300 both give (88, 19,
// 128). Since c is the root pixel and not the first pixel of the region, painting the labels of
// segment in mode 'index' can give other colours than this picture. start_label has no bearing
// here, as no labels are returned.
constexpr const char* kSegmentImageDoc =
    "Segment an image and return the picture the tarvel program writes for it.\n"
    "\n"
    "Every region is painted in a colour computed from the index of its root pixel, so at most\n"
    "256 colours exist and unrelated regions may share one: byte for byte the raster of\n"
    "`tarvel sigma k min_size in out smooth merge_small sort isRgb`, with isRgb 1 for a colour\n"
    "image. A 2-D image gives the program's gray result (isRgb 0) for an input whose\n"
    "luminance it is.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "image : numpy.ndarray of uint8, shape (H, W) or (H, W, 3)\n"
    "    As for segment.\n" TARVEL_SEGMENT_PARAMETERS TARVEL_PICTURE_RETURNS TARVEL_SEGMENT_RAISES;

// None of the shared macros fit, because reading takes no segmentation parameters and fails in
// other ways. The array it describes suits segment as it is: alpha is already gone, which segment
// would refuse as a fourth channel, and the number of dimensions carries the choice between gray
// and colour. A quarter turn swaps the shape, so a file stored 70 wide and 46 high comes out as
// (70, 46) with auto_orient and as (46, 70) without. A short PNM raster is a warning and not an
// error, so a caller who must reject such files has to turn RuntimeWarning into an exception.
constexpr const char* kReadDoc =
    "Read an image file into an array.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or os.PathLike\n"
    "    An image file in a format tarvel reads, recognised by its content: PNM (P2, P3, P5,\n"
    "    P6, up to 16 bits), PNG, JPEG or TIFF (the first page).\n"
    "auto_orient : bool, default True\n"
    "    Turn the image as its Exif (JPEG, PNG) or TIFF orientation tag says, as photograph\n"
    "    viewers show it (the shape is then that of the turned image); False keeps the stored\n"
    "    order.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray of uint8, shape (H, W) for a gray file, (H, W, 3) for a colour one\n"
    "    Samples of another maximum value (16-bit ones, a PNM maximum below 255) brought to\n"
    "    0..255, alpha dropped, as the readers do for the program. Whatever the program warns\n"
    "    about issues a RuntimeWarning with its words: a PNM raster shorter or longer than its\n"
    "    header announces (missing pixels are black), alpha that is not fully opaque, the\n"
    "    pages and bands of a TIFF that were not read.\n"
    "\n"
    "Raises\n"
    "------\n"
    "OSError\n"
    "    The file cannot be opened or read as an image: 'PATH: reason', the program's text.\n"
    "MemoryError\n"
    "    The raster cannot be allocated.\n";

// The Raises heading is written out here because OSError, which segment cannot raise for an array,
// goes before the shared list. The two adjacent literals in that entry join into a single line of
// text, so the space at the end of the first one is needed. The order of the checks is what sets
// this apart from calling read and then segment: an image too large for the memory budget is
// refused from its header, before time and memory go into decoding its raster.
constexpr const char* kSegmentFileDoc =
    "Read an image file and segment it: segment(read(path), ...), with the program's checks.\n"
    "\n"
    "A gray file is segmented in gray, a colour one in colour.\n"
    "\n"
    "Like the program, the image size and the memory the run needs are checked from the\n"
    "header, before the raster is read.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or os.PathLike\n"
    "    As for read.\n" TARVEL_SEGMENT_PARAMETERS
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray of int32, shape (H, W)\n"
    "    As for segment.\n"
    "\n"
    "Raises\n"
    "------\n"
    "OSError\n"
    "    The file cannot be opened or read as an image, or its size is "
    "unsupported.\n" TARVEL_SEGMENT_RAISES;

// The shared parameter text is not used, since this function takes only part of that list:
// start_label and channel_axis are absent, and the labels count from 0. A parameter added to the
// macro therefore does not show up here and has to be added to the grouped line by hand. The
// result is a pair even without stats, its second item then being None, so unpacking into two
// names works either way. Going out of core needs a counting sort: with sort='s', a run over its
// budget ends in MemoryError instead.
constexpr const char* kSegmentToFilesDoc =
    "Segment an image file into files, never holding more of it than the memory allows.\n"
    "\n"
    "The program's named form in one call: a run that fits in memory (memory=) reads the\n"
    "image, segments it and writes the files; a larger one, decided from the header before any\n"
    "pixel is read, goes out of core (counting sorts only) and reads the file, and writes the\n"
    "label map and the picture, a band of rows at a time. Both write the same regions, labels,\n"
    "pictures and statistics; the files are the same bytes, but for TIFF, which out of core is a\n"
    "tiled BigTIFF of the same pixels, and a .npy map of more regions than int32 numbers, which\n"
    "is then int64. Each file is replaced only once it is complete.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or os.PathLike\n"
    "    The image file, as for read; not a stream.\n"
    "labels : str or os.PathLike, optional\n"
    "    A label map to write: .npy, .pgm, .png (16 bits) or .tif (32 bits, or label_bits).\n"
    "picture : str or os.PathLike, optional\n"
    "    A picture to write: .png, .jpg, .jpeg, .tif, .tiff, .ppm, .pnm or no extension (PPM).\n"
    "paint : {'index', 'mean', 'boundaries', 'random'}, default 'index'\n"
    "    The picture, as the command line's --paint draws it.\n"
    "stats : bool, default False\n"
    "    Measures every region and returns the statistics.\n"
    "quality : int, default 95\n"
    "    The quality of a JPEG picture, 1 to 100.\n"
    "label_bits : int, default 0\n"
    "    16 or 32 for a TIFF label map; 0 keeps the format's own.\n"
    "in_place : bool, default False\n"
    "    Lets picture be the input file, replaced once the picture is complete. Otherwise an\n"
    "    output that is the input (the same file, also through a link) is refused, as are\n"
    "    labels and picture naming one file, and an empty name.\n"
    "k, sigma, min_size, smooth, merge_small, sort, memory, scratch, report\n"
    "    As for segment.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(int, dict or None)\n"
    "    The number of regions, and with stats the table that stats returns for the label map\n"
    "    (labels 0, 1, ... in the order their first pixel appears), else None.\n"
    "\n"
    "Raises\n"
    "------\n"
    "OSError\n"
    "    The input cannot be read, or an output or the scratch folder cannot be written (the\n"
    "    message names it); no output is then left half-written.\n"
    "ValueError\n"
    "    A parameter, an output's name or paint is out of range, or the outputs would replace\n"
    "    each other or the input.\n"
    "MemoryError\n"
    "    The run needs more memory than allowed, in memory and out of core.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> count, table = tarvel.segment_to_files('photo.tif', labels='labels.npy',\n"
    "...                                        picture='mean.png', paint='mean', stats=True,\n"
    "...                                        memory='1G')\n";

// TARVEL_PICTURE_RETURNS leaves the Raises section open, and the entries after it are this
// function's own, because no segmentation runs here. Worked values: a region whose samples are 10
// and 11 has the mean 10.5 and is painted 11. In mode 'index', c = 3 gives (6, 204, 96), and c =
// 20 gives (40, 171, 128), where 17(15 - 20) = -85 wraps to 171. A boundary is two pixels wide,
// since the pixels on both sides of it have a neighbour in the other region; regions that touch
// only at a corner get no red there.
constexpr const char* kPaintDoc =
    "Paint a picture of labelled regions.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "labels : numpy.ndarray of integers, shape (H, W)\n"
    "    One label per pixel, as segment returns them; any integer values work, pixels with\n"
    "    the same value being one region.\n"
    "image : numpy.ndarray of uint8 (or float in 0..1), shape (H, W) or (H, W, 3), optional\n"
    "    The segmented image; needed for 'mean', drawn under the boundaries for 'boundaries'.\n"
    "mode : {'mean', 'boundaries', 'random', 'index'}, default 'mean'\n"
    "    'mean': every region in the mean colour of its pixels, rounded to nearest (halves\n"
    "    up); a gray image gives a gray picture. 'boundaries': the image (black without one)\n"
    "    with every pixel that has a 4-neighbour in another region painted red (255, 0, 0).\n"
    "    These two are the pictures of the command line's --paint mean and --paint\n"
    "    boundaries. 'random': every region in a vivid display colour, regions numbered\n"
    "    closely (neighbours, mostly) in clearly different ones; the same labels always give\n"
    "    the same picture, the command line's --paint random. 'index': every region in the\n"
    "    colour (2c, 17(15 - c), 32c), modulo 256, of the index c of its first pixel in raster\n"
    "    order; --paint index takes the pixel the segmentation rooted the region at, which\n"
    "    segment_image paints.\n"
    "channel_axis : int, default -1\n"
    "    As for segment.\n" TARVEL_PICTURE_RETURNS
    "TypeError\n"
    "    Labels that are not integers, or an image that is not uint8.\n"
    "ValueError\n"
    "    An unknown mode, 'mean' without the image, or shapes that do not match.\n";

// The arrays run in parallel: position i in each of them belongs to the same region. Entries
// follow first appearance and not the label's value, so a row of labels 7 7 3 gives label 7 at
// position 0 and label 3 at position 1; with labels from segment and start_label=1, the region
// labelled n is at position n - 1. Because the box is inclusive, its width is right - left + 1,
// and a region of one pixel has left equal to right and top equal to bottom.
constexpr const char* kStatsDoc =
    "Measure every labelled region: its size, bounding box and mean colour.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "labels : numpy.ndarray of integers, shape (H, W)\n"
    "    As for paint.\n"
    "image : numpy.ndarray of uint8, shape (H, W) or (H, W, 3)\n"
    "    The segmented image.\n"
    "channel_axis : int, default -1\n"
    "    As for segment.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "dict of numpy.ndarray, one entry per region, in the order each label first appears in\n"
    "raster order (for labels from segment, in label order)\n"
    "    'label' (int64): the region's label; 'size' (int32): its pixel count; 'left', 'top',\n"
    "    'right', 'bottom' (int32): its inclusive bounding box in columns and rows; 'mean'\n"
    "    (uint8, shape (n, 3)): the mean red, green and blue of its pixels, rounded to nearest\n"
    "    with halves up, all three equal for a gray image. The values of the command line's\n"
    "    --stats file.\n"
    "\n"
    "Raises\n"
    "------\n"
    "TypeError, ValueError\n"
    "    As for paint.\n";

// There is no Returns section, so TARVEL_PICTURE_RETURNS cannot be used and the Raises heading is
// spelled out. The kind of error tells the caller where the trouble lies: ValueError for arguments
// no file could be written from, OSError for a file that could not be written. Quality matters to
// JPEG alone, which is lossy, so pixels read back from a .jpg can differ from the array passed in,
// while PNG and PPM keep them exactly.
constexpr const char* kWriteDoc =
    "Write an image to a picture file, as the program writes its pictures.\n"
    "\n"
    "The file is replaced only once the new one is complete: a reader sees the whole old file or\n"
    "the whole new one, and a failure leaves the old one as it was.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or os.PathLike\n"
    "    The format by its extension, any letter case: .png, .jpg, .jpeg, .tif, .tiff, .ppm,\n"
    "    .pnm, or none for PPM.\n"
    "image : numpy.ndarray of uint8 (or float in 0..1), shape (H, W) or (H, W, 3)\n"
    "    As for segment; a gray image is written as gray RGB, as the program writes one.\n"
    "quality : int, default 95\n"
    "    The quality of a JPEG file, 1 to 100.\n"
    "channel_axis : int, default -1\n"
    "    As for segment.\n"
    "\n"
    "Raises\n"
    "------\n"
    "TypeError\n"
    "    The image is not a uint8, float32 or float64 array.\n"
    "ValueError\n"
    "    An extension no picture format has, a quality outside 1..100, a shape that cannot be\n"
    "    used.\n"
    "OSError\n"
    "    The file cannot be written: 'PATH: reason', the program's text.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> tarvel.write('mean.png', tarvel.paint(labels, image))\n";

// Only the partition into regions is kept, not the label values: rows 7 7 3 and 3 9 9 are written
// as 0 0 1 and 1 2 2, and labels that segment numbered from 1 lose that offset. Since numbering
// starts at 0, a 16-bit map at its limit of 65535 regions ends with label 65534. Too many regions
// count as a failure to write the file, hence OSError, while a label_bits the format lacks is a
// ValueError. The macros can be undefined after this last text because they are already expanded
// in the literals; macros ignore namespaces and would otherwise reach every file that includes
// this header.
constexpr const char* kWriteLabelsDoc =
    "Write labels to a label map file, as the program writes its --labels.\n"
    "\n"
    "The regions are numbered as the program numbers them, 0, 1, ... in the order each label\n"
    "first appears in raster order: the labels of segment (start_label 0) are written as they\n"
    "are. The file is replaced only once the new one is complete.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or os.PathLike\n"
    "    The format by its extension, any letter case: .npy (int32), .tif or .tiff (32-bit, or\n"
    "    label_bits), .pgm or .png (16-bit).\n"
    "labels : numpy.ndarray of integers, shape (H, W)\n"
    "    As for paint.\n"
    "label_bits : int, default 0\n"
    "    16 or 32 for a TIFF label map; 0 keeps the format's own.\n"
    "\n"
    "Raises\n"
    "------\n"
    "TypeError\n"
    "    Labels that are not an integer array.\n"
    "ValueError\n"
    "    An extension no label map format has, label_bits the format does not have, a shape\n"
    "    that cannot be used.\n"
    "OSError\n"
    "    The file cannot be written, or the regions are more than the format holds (65535 for\n"
    "    the 16-bit formats): 'PATH: reason', the program's text.\n";

#undef TARVEL_SEGMENT_PARAMETERS
#undef TARVEL_PICTURE_RETURNS
#undef TARVEL_SEGMENT_RAISES

}  // namespace tarvel
