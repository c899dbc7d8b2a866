// The Python module velmane._velmane: the filter on numpy arrays.
//
// Every array argument is checked for dtype and shape here, then copied into a
// cv::Mat of its own while the GIL is held; the filter then runs with the GIL
// released, so Python threads can filter several images at once and no other
// thread can change the pixels under it. The result cv::Mat is handed to numpy
// without a copy: the new array keeps it alive through a capsule.
#include <Velmane>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// ---- Array checks.

std::string shapeText(const py::array& array) {
    std::ostringstream text;
    text << "(";
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
        text << (axis > 0 ? ", " : "") << array.shape(axis);
    }
    text << (array.ndim() == 1 ? ",)" : ")");
    return text.str();
}

std::string dtypeText(const py::array& array) {
    return py::str(array.dtype()).cast<std::string>();
}

template <typename T>
bool hasDtype(const py::array& array) {
    // Equivalent dtypes only: a float64 or a byte-swapped float32 is not one.
    return py::isinstance<py::array_t<T>>(array);
}

[[noreturn]] void rejectDtype(const char* what, const char* accepted, const py::array& array) {
    throw py::type_error(std::string(what) + " must have dtype " + accepted + ", got " +
                         dtypeText(array));
}

[[noreturn]] void rejectShape(const char* what, const char* accepted, const py::array& array) {
    throw py::value_error(std::string(what) + " must have shape " + accepted + ", got shape " +
                          shapeText(array));
}

std::string typeName(const py::handle& object) {
    return py::str(py::type::of(object).attr("__name__")).cast<std::string>();
}

// Only numpy arrays (and their subclasses) are taken: anything else would
// need a conversion whose dtype the caller did not choose.
py::array requireArray(const char* what, const char* accepted, const py::object& object) {
    if (!py::isinstance<py::array>(object)) {
        throw py::type_error(std::string(what) + " must be a numpy.ndarray of dtype " + accepted +
                             ", got " + typeName(object));
    }
    return py::reinterpret_borrow<py::array>(object);
}

int imageExtent(const char* what, const py::array& array, py::ssize_t axis) {
    const py::ssize_t extent = array.shape(axis);
    if (extent > std::numeric_limits<int>::max()) {
        throw py::value_error(std::string(what) + " of shape " + shapeText(array) +
                              " is too large: every axis must be below 2**31");
    }
    return static_cast<int>(extent);
}

// The cv::Mat layout of a (H, W) or (H, W, C) array.
struct ImageLayout {
    int rows = 0;
    int cols = 0;
    int channels = 1;
    bool channelAxis = false;  // a third axis, even of length 1
};

ImageLayout imageLayout(const char* what, const char* accepted, const py::array& array) {
    if (array.ndim() != 2 && array.ndim() != 3) {
        rejectShape(what, accepted, array);
    }
    ImageLayout layout;
    layout.rows = imageExtent(what, array, 0);
    layout.cols = imageExtent(what, array, 1);
    if (array.ndim() == 3) {
        layout.channelAxis = true;
        const py::ssize_t channels = array.shape(2);
        if (channels < 1 || channels > CV_CN_MAX) {
            throw py::value_error(std::string(what) + " must have 1 to " +
                                  std::to_string(CV_CN_MAX) + " channels, got shape " +
                                  shapeText(array));
        }
        layout.channels = static_cast<int>(channels);
    }
    return layout;
}

// ---- numpy to cv::Mat, with the GIL held.

// The library's own limit on the pixel count, checked on the shape before
// an array is copied: a small array viewed with zero strides as an enormous
// one would otherwise be copied whole before the library refuses it.
void checkPixelCount(const ImageLayout& layout) {
    velmane::checkPixelCount(layout.rows, layout.cols);
}

// A continuous cv::Mat with its own copy of the array's bytes, in the array's
// channel order. Strided arrays (slices, transposes, Fortran order, negative
// steps) are gathered into C order first.
template <typename T>
cv::Mat copyToMat(const py::array& array, const ImageLayout& layout, int depth) {
    checkPixelCount(layout);
    auto contiguous = py::array_t<T, py::array::c_style>::ensure(array);
    if (!contiguous) {
        throw py::error_already_set();
    }
    const cv::Mat view(layout.rows, layout.cols, CV_MAKETYPE(depth, layout.channels),
                       const_cast<T*>(contiguous.data()));
    return view.clone();
}

// A copy of a uint8, uint16 or float32 array (its dtype checked before) in
// the depth of that dtype.
cv::Mat copyInItsDepth(const py::array& array, const ImageLayout& layout) {
    if (hasDtype<std::uint16_t>(array)) {
        return copyToMat<std::uint16_t>(array, layout, CV_16U);
    }
    if (hasDtype<std::uint8_t>(array)) {
        return copyToMat<std::uint8_t>(array, layout, CV_8U);
    }
    return copyToMat<float>(array, layout, CV_32F);
}

struct InputImage {
    cv::Mat mat;
    ImageLayout layout;
};

// uint8, uint16 and float32 images go to the library in their own depth; it
// filters a uint16 image as its values and returns uint16.
InputImage imageFromObject(const py::object& object) {
    constexpr const char* what = "image";
    constexpr const char* dtypes = "uint8, uint16 or float32";
    const py::array image = requireArray(what, dtypes, object);
    if (!hasDtype<std::uint8_t>(image) && !hasDtype<float>(image) &&
        !hasDtype<std::uint16_t>(image)) {
        rejectDtype(what, dtypes, image);
    }
    InputImage input;
    input.layout = imageLayout(what, "(H, W) or (H, W, C)", image);
    input.mat = copyInItsDepth(image, input.layout);
    return input;
}

// ---- Text arguments, each turned once into the value it names.

// The names a text argument may take, as its messages list them: "'a' or
// 'b'" for two, "one of 'a', 'b', 'c'" for more.
template <std::size_t count>
std::string choicesText(const std::array<std::string_view, count>& names) {
    std::string text = count > 2 ? "one of " : "";
    for (std::size_t i = 0; i < count; ++i) {
        const char* separator = i == 0 ? "" : count == 2 ? " or " : ", ";
        text += separator + ("'" + std::string(names[i]) + "'");
    }
    return text;
}

// A text argument that must be one of names exactly, turned once into the
// value it stands for by named. A wrong type or an unknown name gets one
// line that lists the names.
template <typename Value, std::size_t count>
Value namedArgument(const char* what, const std::array<std::string_view, count>& names,
                    std::optional<Value> (*named)(std::string_view), const py::object& object) {
    if (!PyUnicode_Check(object.ptr())) {
        throw py::type_error(std::string(what) + " must be a str, " + choicesText(names) +
                             ", got " + typeName(object));
    }
    if (const std::optional<Value> value = named(object.cast<std::string>())) {
        return *value;
    }
    throw py::value_error(std::string(what) + " must be " + choicesText(names) + ", got " +
                          py::repr(object).cast<std::string>());
}

// One of the six kind names. The C++ string calls let any other name act as
// "exp"; from Python a misspelt name is far more likely than a wish for that
// fallback, so it is refused, and the library gets the kind by value.
velmane::WeightKind kindArgument(const py::object& value) {
    return namedArgument("kind", velmane::kindNames, &velmane::weightKindNamed, value);
}

// The name of a kind, as the attributes and a palette's state give it.
py::str kindText(velmane::WeightKind kind) {
    const std::string_view name = velmane::nameOf(kind);
    return {name.data(), name.size()};
}

// "levels" or "values".
velmane::Precision precisionArgument(const py::object& value) {
    return namedArgument("precision", velmane::precisionNames, &velmane::precisionNamed, value);
}

// "rgb" or "bgr": the channel order of a colour guide, true for "rgb". The
// library takes OpenCV's blue-green-red order; numpy readers give
// red-green-blue.
constexpr std::array<std::string_view, 2> orderNames = {"rgb", "bgr"};

std::optional<bool> rgbNamed(std::string_view name) {
    if (name == orderNames[0] || name == orderNames[1]) {
        return name == orderNames[0];
    }
    return std::nullopt;
}

bool rgbArgument(const py::object& value) {
    return namedArgument("guide_order", orderNames, &rgbNamed, value);
}

// ---- Guides and masks.

// Swaps the first and third channel of every pixel of a continuous
// three-channel 8-bit image: red-green-blue becomes blue-green-red.
void reverseColourOrder(cv::Mat& guide) {
    auto* pixel = guide.ptr<cv::Vec3b>();
    const std::size_t count = guide.total();
    for (std::size_t i = 0; i < count; ++i) {
        std::swap(pixel[i][0], pixel[i][2]);
    }
}

// A guide is gray, (H, W) or (H, W, 1), or colour, (H, W, 3); a colour
// guide in red-green-blue order is copied in the library's order.
cv::Mat guideFromObject(const py::object& object, const py::object& order) {
    constexpr const char* what = "guide";
    constexpr const char* shapes = "(H, W) or (H, W, 3)";
    const py::array guide = requireArray(what, "uint8", object);
    if (!hasDtype<std::uint8_t>(guide)) {
        rejectDtype(what, "uint8", guide);
    }
    if (guide.ndim() == 3 && guide.shape(2) != 1 && guide.shape(2) != 3) {
        rejectShape(what, shapes, guide);
    }
    const ImageLayout layout = imageLayout(what, shapes, guide);
    const bool rgb = rgbArgument(order);
    cv::Mat copy = copyToMat<std::uint8_t>(guide, layout, CV_8U);
    if (rgb && copy.channels() == 3) {
        reverseColourOrder(copy);
    }
    return copy;
}

// None gives the empty mask (every pixel counts); bool masks are copied as
// their bytes 0 and 1.
cv::Mat maskFromObject(const py::object& mask) {
    constexpr const char* what = "mask";
    if (mask.is_none()) {
        return cv::Mat();
    }
    const py::array array = requireArray(what, "bool or uint8 (or None)", mask);
    const bool isBool = hasDtype<bool>(array);
    if (!isBool && !hasDtype<std::uint8_t>(array)) {
        rejectDtype(what, "bool or uint8", array);
    }
    if (array.ndim() != 2) {
        rejectShape(what, "(H, W)", array);
    }
    ImageLayout layout;
    layout.rows = imageExtent(what, array, 0);
    layout.cols = imageExtent(what, array, 1);
    return isBool ? copyToMat<bool>(array, layout, CV_8U)
                  : copyToMat<std::uint8_t>(array, layout, CV_8U);
}

// ---- Scalar arguments.
//
// They are taken as plain objects and converted here, so that a wrong one
// gets a short message naming it instead of pybind11's list of overloads.

// A Python int or anything with __index__ (numpy integers), within int;
// negative values are left to the library, which names its own range.
int intArgument(const char* name, const py::object& value) {
    if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
        throw py::type_error(std::string(name) + " must be an int, got " + typeName(value));
    }
    const py::int_ number = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!number) {
        throw py::error_already_set();
    }
    int overflow = 0;
    const long long whole = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    const bool tooLarge =
        overflow > 0 || (overflow == 0 && whole > std::numeric_limits<int>::max());
    const bool tooSmall =
        overflow < 0 || (overflow == 0 && whole < std::numeric_limits<int>::min());
    if (tooLarge) {
        throw py::value_error(std::string(name) + " must be at most " +
                              std::to_string(std::numeric_limits<int>::max()) + ", got " +
                              py::repr(number).cast<std::string>());
    }
    if (tooSmall) {
        throw py::value_error(std::string(name) + " must be 0 or more, got " +
                              py::repr(number).cast<std::string>());
    }
    return static_cast<int>(whole);
}

// A Python float or int, or anything with __float__ or __index__; a text is
// not read as a number. Values beyond the float range become infinities,
// which the library then rejects where sigma is used.
float floatArgument(const char* name, const py::object& value) {
    const bool number =
        PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr()) || py::hasattr(value, "__float__");
    if (!number || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) {
        throw py::type_error(std::string(name) + " must be a float, got " + typeName(value));
    }
    const double real = PyFloat_AsDouble(value.ptr());
    if (real == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (std::isfinite(real) && std::fabs(real) > std::numeric_limits<float>::max()) {
        const float infinity = std::numeric_limits<float>::infinity();
        return real > 0 ? infinity : -infinity;
    }
    return static_cast<float>(real);
}

// ---- cv::Mat to numpy.

// A new array of the input's shape and dtype that owns the result's pixels.
py::array arrayFromMat(cv::Mat result, const ImageLayout& layout) {
    if (!result.isContinuous()) {
        result = result.clone();
    }
    std::vector<py::ssize_t> shape = {layout.rows, layout.cols};
    if (layout.channelAxis) {
        shape.push_back(layout.channels);
    }
    const py::dtype dtype = result.depth() == CV_32F   ? py::dtype::of<float>()
                            : result.depth() == CV_16U ? py::dtype::of<std::uint16_t>()
                                                       : py::dtype::of<std::uint8_t>();
    auto owner = std::make_unique<cv::Mat>(std::move(result));
    void* data = owner->data;
    py::capsule keepAlive(owner.get(), [](void* mat) { delete static_cast<cv::Mat*>(mat); });
    static_cast<void>(owner.release());  // the capsule owns the cv::Mat now
    return py::array(dtype, shape, data, keepAlive);
}

// ---- The prepared guide.

// A prepared guide with what it was made from, for repr and the attributes.
struct Prepared {
    velmane::PreparedGuide guide;
    int channels = 1;
    float sigma = 0.0f;
    velmane::WeightKind kind = velmane::WeightKind::exp;
};

// The colour clusters of a colour guide, which are its guide indices; a
// gray guide has none: its guide indices are its 256 gray levels (nF is
// 256 whatever levels it holds), so None says more than 256 would.
py::object clustersOf(int channels, int nF) {
    return channels == 3 ? py::object(py::int_(nF)) : py::object(py::none());
}

std::string preparedRepr(const Prepared& prepared) {
    std::ostringstream text;
    text << "PreparedGuide(shape=(" << prepared.guide.indices.rows << ", "
         << prepared.guide.indices.cols << "), channels=" << prepared.channels << ", clusters="
         << py::repr(clustersOf(prepared.channels, prepared.guide.nF)).cast<std::string>()
         << ", sigma=" << prepared.sigma << ", kind='" << velmane::nameOf(prepared.kind) << "')";
    return text.str();
}

// What pickle and copy call on a PreparedGuide: it holds a whole index map
// and is made again from its guide far faster than it travels, so it is
// refused with a Python error under every protocol (pybind11's default
// reduction under protocols 0 and 1 would abort the interpreter).
[[noreturn]] void refusePickling(const py::object& /*self*/, const py::args& /*protocol*/) {
    throw py::type_error(
        "cannot pickle a PreparedGuide: pickle its guide array (or a GuidePalette) and "
        "prepare it where it is used");
}

// ---- Calls into the library.

// The thread ident of Python's main thread, the one that runs signal
// handlers, set once when the module is imported.
unsigned long mainThreadIdent = 0;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// Whether the main thread is inside a library call of this module: read and
// written by the main thread alone.
bool mainThreadInCall = false;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

bool onMainThread() {
    return PyThread_get_thread_ident() == mainThreadIdent;
}

// The library's interruption check, run on the calling thread of every call
// between pieces of its work. Inside a call of this module on the main
// thread, at most every 20 ms, it takes the GIL and runs the pending signal
// handlers, and the exception one raises (KeyboardInterrupt for Ctrl-C)
// ends the call; the library frees what the call held as the exception
// leaves it. Anywhere else it does nothing.
void checkPendingSignals() {
    if (!onMainThread() || !mainThreadInCall) {
        return;
    }
    using Clock = std::chrono::steady_clock;
    static Clock::time_point lastCheck;  // the main thread's alone
    const Clock::time_point now = Clock::now();
    if (now - lastCheck < std::chrono::milliseconds(20)) {
        return;
    }
    lastCheck = now;
    const py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

// The scope of one library call: the GIL released, so that other Python
// threads go on meanwhile, and, on the main thread, the check above armed,
// so that Ctrl-C stops a long call.
class LibraryCall {
public:
    LibraryCall() : main_(onMainThread()) {
        if (main_) {
            mainThreadInCall = true;
        }
    }
    ~LibraryCall() {
        if (main_) {
            mainThreadInCall = false;
        }
    }
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;
    LibraryCall(LibraryCall&&) = delete;
    LibraryCall& operator=(LibraryCall&&) = delete;

private:
    bool main_;
    py::gil_scoped_release release_;
};

// ---- The functions of the module.

velmane::FilterOptions filterOptions(const py::object& radius, const py::object& threads,
                                     const py::object& precision) {
    velmane::FilterOptions options;
    options.radius = intArgument("radius", radius);
    options.threads = intArgument("threads", threads);
    options.precision = precisionArgument(precision);
    return options;
}

py::array filterWithGuide(const py::object& image, const py::object& guide,
                          const py::object& sigmaObject, const py::object& kindObject,
                          const py::object& mask, const py::object& radius,
                          const py::object& threads, const py::object& precision,
                          const py::object& order) {
    if (py::isinstance<Prepared>(guide)) {
        throw py::type_error(
            "a prepared guide holds its sigma and kind: with it, give only mask, radius, "
            "threads and precision, as keywords");
    }
    const InputImage input = imageFromObject(image);
    const cv::Mat guideMat = guideFromObject(guide, order);
    const float sigma = floatArgument("sigma", sigmaObject);
    const velmane::WeightKind kind = kindArgument(kindObject);
    const cv::Mat maskMat = maskFromObject(mask);
    const velmane::FilterOptions options = filterOptions(radius, threads, precision);
    cv::Mat result;
    {
        const LibraryCall call;
        result = velmane::guidedMedianFilter(input.mat, guideMat, sigma, kind, maskMat, options);
    }
    return arrayFromMat(std::move(result), input.layout);
}

py::array filterWithPrepared(const py::object& image, const Prepared& prepared,
                             const py::object& mask, const py::object& radius,
                             const py::object& threads, const py::object& precision) {
    const InputImage input = imageFromObject(image);
    const cv::Mat maskMat = maskFromObject(mask);
    const velmane::FilterOptions options = filterOptions(radius, threads, precision);
    cv::Mat result;
    {
        const LibraryCall call;
        result = velmane::guidedMedianFilter(input.mat, prepared.guide, maskMat, options);
    }
    return arrayFromMat(std::move(result), input.layout);
}

std::shared_ptr<Prepared> prepare(const py::object& guide, const py::object& sigmaObject,
                                  const py::object& kindObject, const py::object& order) {
    const cv::Mat guideMat = guideFromObject(guide, order);
    const float sigma = floatArgument("sigma", sigmaObject);
    const velmane::WeightKind kind = kindArgument(kindObject);
    auto prepared = std::make_shared<Prepared>();
    prepared->channels = guideMat.channels();
    prepared->sigma = sigma;
    prepared->kind = kind;
    {
        const LibraryCall call;
        prepared->guide = velmane::prepareGuide(guideMat, sigma, kind);
    }
    return prepared;
}

// ---- The pieces of a filter call split into chunks.

// A guide palette with the sigma and kind it was made with.
struct Palette {
    velmane::GuidePalette palette;
    float sigma = 0.0f;
    velmane::WeightKind kind = velmane::WeightKind::exp;
};

// A 1-D numpy array that owns a copy of the values.
template <typename T>
py::array_t<T> arrayOf(const std::vector<T>& values) {
    py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

template <typename T>
std::vector<T> vectorOf(const char* what, const char* dtype, const py::object& object) {
    const py::array array = requireArray(what, dtype, object);
    if (!hasDtype<T>(array)) {
        rejectDtype(what, dtype, array);
    }
    if (array.ndim() != 1) {
        rejectShape(what, "(N,)", array);
    }
    auto contiguous = py::array_t<T, py::array::c_style>::ensure(array);
    return std::vector<T>(contiguous.data(), contiguous.data() + contiguous.size());
}

py::array occupiedCellsOf(const py::object& guide, const py::object& order) {
    const cv::Mat guideMat = guideFromObject(guide, order);
    velmane::OccupiedCells cells;
    {
        const LibraryCall call;
        cells = velmane::occupiedCells(guideMat);
    }
    return arrayOf(cells);
}

std::shared_ptr<Palette> paletteOf(const py::object& cells, const py::object& sigmaObject,
                                   const py::object& kindObject) {
    const float sigma = floatArgument("sigma", sigmaObject);
    const velmane::WeightKind kind = kindArgument(kindObject);
    auto palette = std::make_shared<Palette>();
    palette->sigma = sigma;
    palette->kind = kind;
    if (cells.is_none()) {
        palette->palette = velmane::grayPalette(sigma, kind);
        return palette;
    }
    const std::vector<std::uint8_t> occupied = vectorOf<std::uint8_t>("cells", "uint8", cells);
    {
        const LibraryCall call;
        palette->palette = velmane::colourPalette(occupied, sigma, kind);
    }
    return palette;
}

std::shared_ptr<Prepared> indexWithPalette(const py::object& guide, const Palette& palette,
                                           const py::object& order) {
    const cv::Mat guideMat = guideFromObject(guide, order);
    auto prepared = std::make_shared<Prepared>();
    prepared->channels = guideMat.channels();
    prepared->sigma = palette.sigma;
    prepared->kind = palette.kind;
    {
        const LibraryCall call;
        prepared->guide = velmane::indexGuide(guideMat, palette.palette);
    }
    return prepared;
}

// A palette travels between processes as its parts; what comes back is
// checked by the library before it indexes anything.
py::tuple paletteState(const Palette& p) {
    const int n = p.palette.nF;
    py::array_t<float> weights({n, n});
    if (n > 0) {
        std::copy(p.palette.weights[0], p.palette.weights[0] + static_cast<std::size_t>(n) * n,
                  weights.mutable_data());
    }
    return py::make_tuple(p.palette.channels, arrayOf(p.palette.cellLabels), weights, p.sigma,
                          kindText(p.kind));
}

std::shared_ptr<Palette> paletteFromState(const py::tuple& state) {
    if (state.size() != 5) {
        throw py::value_error("not the state of a GuidePalette");
    }
    auto p = std::make_shared<Palette>();
    p->palette.channels = intArgument("channels", state[0]);
    p->palette.cellLabels = vectorOf<std::int32_t>("cell labels", "int32", state[1]);
    const auto weights = py::array_t<float, py::array::c_style>::ensure(
        requireArray("weights", "float32", state[2]));
    if (!weights || weights.ndim() != 2 || weights.shape(0) != weights.shape(1) ||
        weights.shape(0) < 1 || weights.shape(0) > 256) {
        throw py::value_error("not the state of a GuidePalette");
    }
    p->palette.nF = static_cast<int>(weights.shape(0));
    p->palette.weights = velmane::WeightTable(p->palette.nF);
    std::copy(weights.data(), weights.data() + weights.size(), p->palette.weights[0]);
    p->sigma = floatArgument("sigma", state[3]);
    p->kind = kindArgument(state[4]);
    return p;
}

// The reduction of a GuidePalette under every pickle protocol: made by the
// class's __new__ and filled by __setstate__. pybind11's own reduction under
// protocols 0 and 1 makes the instance by object.__new__, which aborts.
py::tuple reducePalette(const py::object& self, const py::args& /*protocol*/) {
    const py::object newObject = py::module_::import("copyreg").attr("__newobj__");
    return py::make_tuple(newObject, py::make_tuple(py::type::of(self)),
                          paletteState(self.cast<const Palette&>()));
}

// A single-channel (H, W) array of one of dtypes, or a piece of one, as a
// cv::Mat of its own in its depth.
InputImage planeFromObject(const char* what, const char* dtypes, const py::object& object,
                           bool (*accepted)(const py::array&)) {
    const py::array array = requireArray(what, dtypes, object);
    if (!accepted(array)) {
        rejectDtype(what, dtypes, array);
    }
    if (array.ndim() != 2) {
        rejectShape(what, "(H, W)", array);
    }
    InputImage input;
    input.layout = imageLayout(what, "(H, W)", array);
    input.mat = copyInItsDepth(array, input.layout);
    return input;
}

// A float32 or uint16 channel of an image, or a piece of one: the library
// reads a uint16 channel as its values in float, so no caller converts it.
InputImage channelFromObject(const py::object& channel) {
    return planeFromObject("channel", "float32 or uint16", channel, [](const py::array& array) {
        return hasDtype<float>(array) || hasDtype<std::uint16_t>(array);
    });
}

py::tuple distinctTuple(const velmane::DistinctValues& distinct) {
    return py::make_tuple(arrayOf(distinct.values), arrayOf(distinct.counts),
                          distinct.negativeZeros);
}

velmane::DistinctValues distinctOf(const py::object& values, const py::object& counts,
                                   const py::object& negativeZeros) {
    velmane::DistinctValues distinct;
    distinct.values = vectorOf<float>("values", "float32", values);
    distinct.counts = vectorOf<std::int64_t>("counts", "int64", counts);
    distinct.negativeZeros = intArgument("negative_zeros", negativeZeros);
    return distinct;
}

py::tuple distinctValuesOf(const py::object& channel) {
    const cv::Mat mat = channelFromObject(channel).mat;
    velmane::DistinctValues distinct;
    {
        const LibraryCall call;
        distinct = velmane::distinctValues(mat);
    }
    return distinctTuple(distinct);
}

// The distinct values of pieces merged as the in-memory call merges those
// of its stripes.
py::tuple mergeDistinctValuesOf(const py::object& parts) {
    std::vector<velmane::DistinctValues> pieces;
    for (const py::handle part : parts) {
        if (!py::isinstance<py::tuple>(part) || py::len(part) != 3) {
            throw py::type_error(
                "every part must be a (values, counts, negative_zeros) tuple of distinct_values");
        }
        const auto tuple = py::reinterpret_borrow<py::tuple>(part);
        pieces.push_back(distinctOf(tuple[0], tuple[1], tuple[2]));
    }
    velmane::DistinctValues merged;
    {
        const LibraryCall call;
        merged = velmane::detail::mergedDistinctValues(pieces);
    }
    return distinctTuple(merged);
}

py::tuple channelLevelsOf(const py::object& values, const py::object& counts,
                          const py::object& negativeZeros) {
    const velmane::DistinctValues distinct = distinctOf(values, counts, negativeZeros);
    velmane::ChannelLevels levels;
    {
        const LibraryCall call;
        levels = velmane::channelLevels(distinct);
    }
    return py::make_tuple(arrayOf(levels.starts), arrayOf(levels.values), levels.zeroLevel,
                          levels.zeroRank);
}

py::array levelsOfChannelOf(const py::object& channel, const py::object& starts) {
    const InputImage input = channelFromObject(channel);
    const cv::Mat& mat = input.mat;
    const ImageLayout& layout = input.layout;
    velmane::ChannelLevels levels;
    levels.starts = vectorOf<float>("starts", "float32", starts);
    cv::Mat result;
    {
        const LibraryCall call;
        velmane::levelsOfChannel(mat, levels).convertTo(result, CV_8U);
    }
    return arrayFromMat(std::move(result), layout);
}

// The 256 values a level map's levels stand for, levels past the given
// ones read as the highest, as the in-memory call fills them.
std::vector<float> levelTable(const py::object& levelValues) {
    const std::vector<float> values = vectorOf<float>("level_values", "float32", levelValues);
    if (values.empty() || values.size() > velmane::LevelTable::levels) {
        throw py::value_error("level_values must hold 1 to 256 values, got " +
                              std::to_string(values.size()));
    }
    std::vector<float> table(velmane::LevelTable::levels);
    std::copy(values.begin(), values.end(), table.begin());
    velmane::detail::fillUnusedLevels(table.data(), static_cast<int>(values.size()));
    return table;
}

py::array levelTableOf(const py::object& levelValues) {
    return arrayOf(levelTable(levelValues));
}

// The depth of the channels a level map is restored into: CV_32F for
// float32, CV_16U for uint16.
int restoredDepth(const py::object& dtypeObject) {
    const py::dtype dtype = py::dtype::from_args(dtypeObject);
    if (dtype.equal(py::dtype::of<float>())) {
        return CV_32F;
    }
    if (dtype.equal(py::dtype::of<std::uint16_t>())) {
        return CV_16U;
    }
    throw py::type_error("dtype must be float32 or uint16, got " +
                         py::str(py::handle(dtype)).cast<std::string>());
}

// A filtered level map (uint8, (H, W)) as the values its levels stand for,
// restored as the in-memory call restores its channels.
py::array restoreChannelOf(const py::object& levels, const py::object& levelValues,
                           const py::object& dtype) {
    const InputImage input = planeFromObject("levels", "uint8", levels, [](const py::array& array) {
        return hasDtype<std::uint8_t>(array);
    });
    const std::vector<float> table = levelTable(levelValues);
    const int depth = restoredDepth(dtype);
    cv::Mat result;
    {
        const LibraryCall call;
        cv::Mat levelMap;
        input.mat.convertTo(levelMap, CV_32S);
        velmane::restoreChannel(levelMap, table.data(), result, depth);
    }
    return arrayFromMat(std::move(result), input.layout);
}

// Raises the in-memory call's error for a float32 image (or piece) holding
// NaN or an infinity; other dtypes hold nothing to check.
void checkFiniteOf(const py::object& image) {
    const py::array array = requireArray("image", "uint8, uint16 or float32", image);
    if (!hasDtype<float>(array)) {
        return;
    }
    auto contiguous = py::array_t<float, py::array::c_style>::ensure(array);
    if (!contiguous) {
        throw py::error_already_set();
    }
    // Rows of at most 2^30 values over the array's bytes, read and not kept.
    constexpr py::ssize_t row = py::ssize_t{1} << 30;
    py::gil_scoped_release release;
    for (py::ssize_t first = 0; first < contiguous.size(); first += row) {
        const int count = static_cast<int>(std::min(row, contiguous.size() - first));
        velmane::detail::checkFinite(
            cv::Mat(1, count, CV_32FC1, const_cast<float*>(contiguous.data() + first)));
    }
}

// ---- Docstrings.
//
// "{sigma}" in a docstring stands for the default sigma, written in when the
// module is made (withDefaultSigma).

// The docstring with every "{sigma}" replaced by the default sigma as Python
// prints it.
std::string withDefaultSigma(std::string doc) {
    const std::string placeholder = "{sigma}";
    const std::string sigma = py::repr(py::float_(velmane::defaultSigma)).cast<std::string>();
    for (std::size_t at = doc.find(placeholder); at != std::string::npos;
         at = doc.find(placeholder, at + sigma.size())) {
        doc.replace(at, placeholder.size(), sigma);
    }
    return doc;
}

constexpr const char* moduleDoc = R"doc(Guided weighted median filter on numpy arrays.

Every output pixel is the weighted median of the input values in a square
window around it; each neighbour is weighted by how similar its guide value is
to the guide value at the window centre. The results equal those of the C++
library (the header <Velmane>) bit for bit when both are given the same bytes.
)doc";

constexpr const char* filterDoc =
    R"doc(guided_median_filter(image, guide, sigma={sigma}, kind="exp", mask=None, radius=10, threads=0, precision="levels", *, guide_order="rgb")
guided_median_filter(image, prepared, *, mask=None, radius=10, threads=0, precision="levels")

Filter an image by the weighted median steered by a guide.

Parameters
----------
image : numpy.ndarray
    The image to filter: shape (H, W) or (H, W, C), dtype uint8, uint16 or
    float32 (float values must be finite). Each channel is filtered on its
    own. A uint16 image (depth maps, disparities) is filtered in float
    precision, as the command-line tool does, and returned as uint16 holding
    only values of the input, so nothing is rounded. Other dtypes raise
    TypeError; convert explicitly (float64 is not narrowed).
    A uint16 or float32 channel is filtered on at most 256 levels that adapt
    to its values: each level stands for a group of nearby values, so a
    channel with more than 256 distinct values (a disparity map with
    sub-pixel steps, say) comes back with at most 256 of them, and results
    can be off by up to about the width of a group (roughly the value range
    / 256). precision="values" gives the weighted median of the actual
    values instead.
guide : numpy.ndarray or PreparedGuide
    An array of dtype uint8 and shape (H, W) (its gray levels steer the
    weights) or (H, W, 3) (its colours, in red-green-blue order unless
    guide_order says otherwise, are clustered into at most 256 clusters),
    or a guide made by prepare_guide for images of this size. With a
    prepared guide, sigma and kind are those given to prepare_guide (the
    result equals, bit for bit, the call with that guide array, sigma and
    kind): give neither.
sigma : float or None
    Scale of the weights for the kinds "exp", "iv1" and "iv2"; must be finite
    and above 0 for them. The other kinds ignore it. None (the default)
    means {sigma}, or the prepared guide's sigma. Units: a gray guide measures
    the distance d between two guide values in its own values (0 to 255),
    so sigma is in gray levels; a colour guide measures the distance
    between two cluster centres in units of its 64-level colour grid (each
    byte divided by 4) and uses sigma / 4 there, so sigma stays in byte
    units for colour too.
kind : str or None
    Weight kind, one of KINDS (d is the distance between the guide values,
    or cluster centres, of the neighbour and the window centre); None (the
    default) means "exp", or the prepared guide's kind:

    - "exp": exp(-d^2 / (2 sigma^2)), a Gaussian of the (Euclidean) distance.
    - "iv1": 1 / (d + sigma), the inverse distance (for colour, d sums the
      absolute channel differences).
    - "iv2": 1 / (d^2 + sigma^2), the inverse squared distance.
    - "cos": the cosine of the angle between two colour centres seen as
      vectors, so shades of one hue weigh alike; every weight 1 for gray.
    - "jac": the sum of the channel minima over the sum of the maxima of
      the two values (Jaccard similarity; min / max for gray).
    - "off": every weight 1, a plain median of the window.

    Any other name raises ValueError.
mask : numpy.ndarray or None
    None, or shape (H, W) of dtype bool or uint8: only pixels whose mask is
    non-zero count as neighbours; every pixel still receives an output. A
    pixel whose window holds no counting pixel gets the lowest level: 0 for
    uint8, the value of the lowest level (near the channel's minimum) for
    float32. To keep the input at the pixels that do not count, copy it
    back: ``out[~mask] = image[~mask]``.
radius : int
    Window radius: the window is 2 * radius + 1 pixels square, clipped at
    the borders. 0 or more.
threads : int
    Threads sharing the work; 0 (the default) means one per core, unlike
    the C++ library's FilterOptions, whose default is 1. The result does
    not depend on it.
precision : str
    "levels" (the default): uint16 and float32 channels are filtered on at
    most 256 levels, as above. "values": their result is the weighted
    median of the actual values in each window (the lowest value whose
    weight of values up to it is at least the weight above it, decided on
    exact sums; a window without counting pixels gets the channel's lowest
    value), at some extra cost. uint8 channels are exact either way. Any
    other name raises ValueError.
guide_order : str
    Channel order of a colour guide array: "rgb" (the default), as numpy
    readers such as imageio, PIL, matplotlib and scikit-image give it, or
    "bgr" for an array from OpenCV's reader (cv2.imread), the order the C++
    library and the command-line tool read files in. The clustering depends
    on the order, so the wrong one gives other results. Ignored for gray
    guides and prepared guides (give it to prepare_guide).

Returns
-------
numpy.ndarray
    A new array of the image's shape and dtype.

Raises
------
TypeError
    An array argument is not a numpy.ndarray or has a dtype that is not
    accepted, sigma is not a number, kind, precision or guide_order not a
    str, radius or threads not an int, a keyword is unknown, or sigma or
    kind is given with a prepared guide.
ValueError
    An array has the wrong shape or channel count, kind is not one of
    KINDS, precision is not "levels" or "values", guide_order not "rgb" or
    "bgr", radius or threads lies beyond the int range, or the library
    rejected the call (sizes that differ, non-finite values, a negative
    radius, ...; then the message is the library's). Arrays are (H, W, C),
    channels last: the message says so when a shape looks channels-first.

Notes
-----
Arrays are read and never modified. The GIL is released while the filter
runs.
)doc";

constexpr const char* prepareDoc =
    R"doc(prepare_guide(guide, sigma={sigma}, kind="exp", *, guide_order="rgb") -> PreparedGuide

Index a guide once for filtering several images with it.

Parameters
----------
guide : numpy.ndarray
    dtype uint8, shape (H, W) or (H, W, 3); see guided_median_filter.
sigma : float
    Scale of the weights, in gray levels (a colour guide uses sigma / 4 on
    its 64-level grid); see guided_median_filter.
kind : str
    Weight kind, one of KINDS; see guided_median_filter.
guide_order : str
    "rgb" (the default) or "bgr" (arrays from cv2.imread): the channel
    order of a colour guide; see guided_median_filter.

Returns
-------
PreparedGuide
    Pass it as the guide of guided_median_filter for images of shape (H, W)
    or (H, W, C). The result is the same, bit for bit, as passing the guide
    array with this sigma and kind. One prepared guide may be used by
    several threads at once.

Raises
------
TypeError
    The guide's dtype is not uint8, sigma is not a number or kind not a str.
ValueError
    The guide has the wrong shape, kind is not one of KINDS, or the library
    rejected the call.
)doc";

constexpr const char* preparedClassDoc = R"doc(A guide indexed by prepare_guide.

It holds the guide index map and the weight table that the filter reads, and
serves any number of guided_median_filter calls on images of its shape. It is
made only by prepare_guide and cannot be changed.
)doc";

constexpr const char* occupiedCellsDoc =
    R"doc(occupied_cells(guide, *, guide_order="rgb") -> numpy.ndarray

The occupied cells of a colour guide (or of a piece of one), whose channel
order guide_order gives ("rgb" or "bgr"): uint8, shape (262144,), 1 for
every cell of the 64 x 64 x 64 grid (each byte divided by 4, blue slowest)
that a pixel falls into. The cells of a picture are those of its pieces
combined by OR.
)doc";

constexpr const char* guidePaletteDoc =
    R"doc(guide_palette(cells, sigma={sigma}, kind="exp") -> GuidePalette

The palette that indexes a guide: for cells from occupied_cells (of the whole
guide), its k-means clusters and their weight table, exactly as
prepare_guide makes them for a guide with these cells; for cells None, the
palette of a gray guide. sigma and kind are checked as by prepare_guide.
)doc";

constexpr const char* indexGuideDoc =
    R"doc(index_guide(guide, palette, *, guide_order="rgb") -> PreparedGuide

Index a guide, or a piece of one, with a palette from guide_palette: the
prepared guide of a piece is the piece of the whole guide's prepared guide.
guide_order is the colour guide's channel order, as for occupied_cells.
)doc";

constexpr const char* distinctValuesDoc =
    R"doc(distinct_values(channel) -> (values, counts, negative_zeros)

The distinct values of a float32 or uint16 (H, W) channel, or of a piece of
one, in ascending order (float32, zeros as +0; a uint16 channel's values in
float, as the filter reads them), the number of pixels holding each (int64)
and the number of pixels holding -0. Pieces merge by adding the counts of
equal values.
)doc";

constexpr const char* channelLevelsDoc =
    R"doc(channel_levels(values, counts, negative_zeros=0) -> (starts, level_values, zero_level, zero_rank)

The levels a float channel with these distinct values and counts is quantized
into: the value where each level begins and the value each level stands for
(float32), as the filter quantizes the whole channel. When the value of level
zero_level is a zero whose sign the counts cannot tell, it is given as +0 and
zero_rank is the rank, among the channel's zeros in row-major order, of the
zero that stands for it; otherwise both are -1.
)doc";

constexpr const char* levelsOfChannelDoc =
    R"doc(levels_of_channel(channel, starts) -> numpy.ndarray

The level (uint8, the channel's shape) of every pixel of a float32 or uint16
(H, W) channel or piece: the index of the greatest start not above its value.
)doc";

constexpr const char* mergeDistinctValuesDoc =
    R"doc(merge_distinct_values(parts) -> (values, counts, negative_zeros)

The distinct values of several pieces of one channel, each a tuple from
distinct_values, merged into those of the whole: the sorted union of the
values, counts of equal values added.
)doc";

constexpr const char* levelTableDoc = R"doc(level_table(level_values) -> numpy.ndarray

The 256 values (float32) a filtered level map's levels stand for: the level
values of channel_levels, and the highest of them for every level past them.
)doc";

constexpr const char* restoreChannelDoc =
    R"doc(restore_channel(levels, level_values, dtype=numpy.float32) -> numpy.ndarray

The values (dtype float32, or uint16 for the levels of a uint16 channel) of a
filtered level map (uint8, (H, W)): every pixel gets the value of its level in
level_values (as channel_levels gives them; levels past them read the
highest), as the filter restores a channel.
)doc";

constexpr const char* checkFiniteDoc = R"doc(check_finite(image) -> None

Raises the filter's ValueError if a float32 image, or a piece of one, holds
NaN or an infinity; arrays of other dtypes pass.
)doc";

constexpr const char* clustersDoc =
    "Number of colour clusters of a colour guide, 1 to 256 (its guide indices); None for a "
    "gray guide, which is not clustered: its guide indices are its 256 gray levels.";

constexpr const char* paletteClassDoc = R"doc(A guide palette made by guide_palette.

It holds what indexing a guide needs besides its pixels; it can be pickled, so
one palette serves the pieces of a guide on several processes.
)doc";

// ---- Attributes.

int channelsOf(const Prepared& prepared) {
    return prepared.channels;
}

int channelsOf(const Palette& palette) {
    return palette.palette.channels;
}

int indexCountOf(const Prepared& prepared) {
    return prepared.guide.nF;
}

int indexCountOf(const Palette& palette) {
    return palette.palette.nF;
}

// What a prepared guide and a palette both tell of how they index a guide.
template <typename Holder>
void defineIndexingAttributes(py::class_<Holder, std::shared_ptr<Holder>>& holder) {
    holder
        .def_property_readonly(
            "channels", [](const Holder& h) { return channelsOf(h); },
            "Channels of the guide: 1 (gray) or 3 (colour).")
        .def_property_readonly(
            "clusters", [](const Holder& h) { return clustersOf(channelsOf(h), indexCountOf(h)); },
            clustersDoc)
        .def_property_readonly(
            "sigma", [](const Holder& h) { return h.sigma; }, "The sigma it was made with.")
        .def_property_readonly(
            "kind", [](const Holder& h) { return kindText(h.kind); },
            "The weight kind it was made with.");
}

}  // namespace

PYBIND11_MODULE(_velmane, module) {
    module.doc() = moduleDoc;
    mainThreadIdent =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    velmane::detail::interruptionCheck = &checkPendingSignals;
    // The docstrings carry hand-written signatures: pybind11's would show
    // the array arguments as "object".
    py::options options;
    options.disable_function_signatures();

    // pybind11 takes a plain function of a std::exception_ptr by value.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    py::register_local_exception_translator([](std::exception_ptr error) {
        try {
            if (error) {
                std::rethrow_exception(error);
            }
        } catch (const cv::Exception& exception) {
            PyErr_SetString(PyExc_ValueError, exception.err.c_str());
        }
    });

    py::class_<Prepared, std::shared_ptr<Prepared>> preparedClass(module, "PreparedGuide",
                                                                  preparedClassDoc);
    defineIndexingAttributes(preparedClass);
    preparedClass
        .def_property_readonly(
            "shape",
            [](const Prepared& p) {
                return py::make_tuple(p.guide.indices.rows, p.guide.indices.cols);
            },
            "The (H, W) of the images this guide serves.")
        .def("__repr__", &preparedRepr)
        .def("__reduce_ex__", &refusePickling)
        .def("__reduce__", &refusePickling);

    // The prepared-guide overload is tried first: in pybind11's converting
    // pass any object would become a (0-d object) array for the other one.
    module.def("guided_median_filter", &filterWithPrepared, py::arg("image"), py::arg("guide"),
               py::kw_only(), py::arg("mask") = py::none(), py::arg("radius") = 10,
               py::arg("threads") = 0, py::arg("precision") = "levels",
               withDefaultSigma(filterDoc).c_str());
    module.def("guided_median_filter", &filterWithGuide, py::arg("image"), py::arg("guide"),
               py::arg("sigma") = velmane::defaultSigma, py::arg("kind") = "exp",
               py::arg("mask") = py::none(), py::arg("radius") = 10, py::arg("threads") = 0,
               py::arg("precision") = "levels", py::kw_only(), py::arg("guide_order") = "rgb");
    module.def("prepare_guide", &prepare, py::arg("guide"),
               py::arg("sigma") = velmane::defaultSigma, py::arg("kind") = "exp", py::kw_only(),
               py::arg("guide_order") = "rgb", withDefaultSigma(prepareDoc).c_str());

    py::class_<Palette, std::shared_ptr<Palette>> paletteClass(module, "GuidePalette",
                                                               paletteClassDoc);
    defineIndexingAttributes(paletteClass);
    paletteClass.def(py::pickle(&paletteState, &paletteFromState))
        .def("__reduce_ex__", &reducePalette)
        .def("__reduce__", &reducePalette);

    module.def("occupied_cells", &occupiedCellsOf, py::arg("guide"), py::kw_only(),
               py::arg("guide_order") = "rgb", occupiedCellsDoc);
    module.def("guide_palette", &paletteOf, py::arg("cells"),
               py::arg("sigma") = velmane::defaultSigma, py::arg("kind") = "exp",
               withDefaultSigma(guidePaletteDoc).c_str());
    module.def("index_guide", &indexWithPalette, py::arg("guide"), py::arg("palette"),
               py::kw_only(), py::arg("guide_order") = "rgb", indexGuideDoc);
    module.def("distinct_values", &distinctValuesOf, py::arg("channel"), distinctValuesDoc);
    module.def("channel_levels", &channelLevelsOf, py::arg("values"), py::arg("counts"),
               py::arg("negative_zeros") = 0, channelLevelsDoc);
    module.def("merge_distinct_values", &mergeDistinctValuesOf, py::arg("parts"),
               mergeDistinctValuesDoc);
    module.def("level_table", &levelTableOf, py::arg("level_values"), levelTableDoc);
    module.def("restore_channel", &restoreChannelOf, py::arg("levels"), py::arg("level_values"),
               py::arg("dtype") = py::dtype::of<float>(), restoreChannelDoc);
    module.def("check_finite", &checkFiniteOf, py::arg("image"), checkFiniteDoc);
    module.def("levels_of_channel", &levelsOfChannelOf, py::arg("channel"), py::arg("starts"),
               levelsOfChannelDoc);

    py::tuple kinds(velmane::kindNames.size());
    for (std::size_t k = 0; k < velmane::kindNames.size(); ++k) {
        kinds[k] = py::str(velmane::kindNames[k].data(), velmane::kindNames[k].size());
    }
    module.attr("KINDS") = kinds;
    module.attr("DEFAULT_SIGMA") = py::float_(velmane::defaultSigma);
    module.attr("__version__") = VELMANE_VERSION_STRING;
}
